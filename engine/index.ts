// The engine module: everything the page reaches as the global `QE`.
export { QvEngine, getGlobalEngine } from "./QvEngine";
export type { QvEngineOptions } from "./QvEngine";
