// The package and item store.
export * from "./constants";
export * from "./exceptions";
export * from "./QvEventEmitter";
export * from "./PackageTools";
export * from "./gunzip";
export * from "./fields";
export * from "./tracking";
export * from "./prepare";
export * from "./QvUndoManager";
export * from "./QvStorage";
export * from "./QvItemCache";
export * from "./QvItemRepo";
export * from "./QvClient";
export * from "./Item";
export * from "./itemTypes";
export * from "./datatypes";
export { newId } from "./ids";
