// The engine module: everything the page reaches as the global `QE`.
export { QvEngine, getGlobalEngine } from "./QvEngine";
export type { QvEngineOptions } from "./QvEngine";
export { QvClient } from "../store/QvClient";
export { QvItemRepo } from "../store/QvItemRepo";
export { QvItemCache } from "../store/QvItemCache";
export { QvStorage } from "../store/QvStorage";
export { LodModeOnlyHighestLod, LodModeOnlyLowestLod, LodModeStartLowAndIncrement } from "../store/constants";
