// The engine's script engine: holds the Lua VM module with its one Lua state.
import { createLuaVm, type LuaVm } from "./vm/LuaVm";

/**
 * Loaded into every fresh Lua state. The script library's event, promise and
 * tick hooks are added here together with the library modules.
 */
export const eventHooksCode = "-- engine hooks\n";

export class QvScriptEngine {
  lua: LuaVm | null = null;
  initialized = false;
  /** Library module name → Lua text. */
  readonly libs = new Map<string, string>();
  private initPromise: Promise<void> | null = null;

  /** Creates the VM module once and a fresh Lua state with the hook chunk. */
  init(): Promise<void> {
    if (this.initPromise) return this.initPromise;
    this.initPromise = (async () => {
      this.lua = await createLuaVm({
        hostRequireModule: (name) => this.libs.get(name) ?? "",
        print: (line) => console.log(line),
        printErr: (line) => console.error(line),
      });
      this.resetScriptEngineState();
      console.log("Scripting initialized");
      this.initialized = true;
    })();
    return this.initPromise;
  }

  resetScriptEngineState(): void {
    const lua = this.lua!;
    lua.script_engine_shutdown();
    if (lua.script_engine_init(eventHooksCode) !== 0) throw new Error("Script engine could not create a state!");
  }
}
