// Synchronous publish/subscribe object shared by every observable engine
// object, the page-wide event bus and the optional console forwarder.

export type Listener = (...args: any[]) => unknown;

export interface ListenerEntry {
  func: Listener;
  owner?: unknown;
}

const completed: Promise<void> = Promise.resolve();

function checkListener(func: unknown): asserts func is Listener {
  if (typeof func !== "function") {
    console.trace("Listener must be of type function");
    throw "Listener must be of type function";
  }
}

function removeMatching(
  map: Map<string, ListenerEntry[]>,
  name: string,
  match: (entry: ListenerEntry) => boolean,
): number {
  const list = map.get(name);
  if (!list) return 0;
  let removed = 0;
  // Remove in place so that an emission walking this list sees the change.
  for (let i = 0; i < list.length; ) {
    if (match(list[i])) {
      list.splice(i, 1);
      removed++;
    } else {
      i++;
    }
  }
  return removed;
}

export class QvEventEmitter {
  debugMode = false;
  private _listeners = new Map<string, ListenerEntry[]>();
  private _onceListeners = new Map<string, ListenerEntry[]>();

  setDebugMode(flag: boolean): void {
    this.debugMode = flag;
  }

  getListeners(): Map<string, ListenerEntry[]> {
    return this._listeners;
  }

  getOnceListeners(): Map<string, ListenerEntry[]> {
    return this._onceListeners;
  }

  $clear(): void {
    this._listeners.clear();
    this._onceListeners.clear();
  }

  listenerCount(name: string): number {
    return (this._listeners.get(name)?.length ?? 0) + (this._onceListeners.get(name)?.length ?? 0);
  }

  $hasListener(name: string): boolean {
    return this.listenerCount(name) > 0;
  }

  $on(name: string, func: Listener, owner?: unknown): void {
    checkListener(func);
    let list = this._listeners.get(name);
    if (!list) this._listeners.set(name, (list = []));
    list.push(owner === undefined ? { func } : { func, owner });
  }

  $once(name: string, func: Listener, owner?: unknown): void {
    checkListener(func);
    let list = this._onceListeners.get(name);
    if (!list) this._onceListeners.set(name, (list = []));
    list.push(owner === undefined ? { func } : { func, owner });
  }

  $off(name: string, func: Listener, owner?: unknown): number {
    const match = (e: ListenerEntry) => e.func === func && e.owner === owner;
    return removeMatching(this._listeners, name, match) + removeMatching(this._onceListeners, name, match);
  }

  $offByOwner(name: string, owner: unknown): number {
    const match = (e: ListenerEntry) => e.owner === owner;
    return removeMatching(this._listeners, name, match) + removeMatching(this._onceListeners, name, match);
  }

  $emitSync(name: string, ...args: unknown[]): void {
    const start = Date.now();
    try {
      const list = this._listeners.get(name);
      if (list) walk(list, args);
      const once = this._onceListeners.get(name);
      if (once) {
        walk(once, args);
        this._onceListeners.set(name, []);
      }
    } catch (e) {
      console.error(e);
    }
    if (this.debugMode && name !== "log") {
      const elapsed = Math.floor(Date.now() - start);
      if (elapsed > 3) console.log(`Expensive event ${name}: ${elapsed}ms`);
    }
  }

  $emit(name: string, ...args: unknown[]): Promise<void> {
    this.$emitSync(name, ...args);
    return completed;
  }
}

// Walks the live list by position: entries appended meanwhile are reached,
// and a removal at or before the current position skips the next entry.
function walk(list: ListenerEntry[], args: unknown[]): void {
  for (let i = 0; i < list.length; i++) {
    const entry = list[i];
    try {
      entry.func.apply(entry.owner, args);
    } catch (e) {
      console.error(e);
    }
  }
}

/** The page-wide event bus. */
export const eventBus = new QvEventEmitter();

type ConsoleFn = (...args: unknown[]) => void;
const forwarded = ["log", "debug", "warn", "error"] as const;
const levelOf: Record<string, string> = { log: "info", debug: "debug", warn: "warning", error: "error" };

function argText(value: unknown): string {
  try {
    return String(value);
  } catch {
    return "?";
  }
}

/** Forwards console output as "qv:logger:add" events; the player never installs it. */
export const logger = {
  saved: null as null | Record<string, ConsoleFn>,

  hook(bus: QvEventEmitter): void {
    if (this.saved) return;
    const con = console as unknown as Record<string, ConsoleFn>;
    const saved: Record<string, ConsoleFn> = {};
    for (const name of forwarded) saved[name] = con[name];
    this.saved = saved;
    const forward = (type: string, args: unknown[]) => {
      if (
        args[0] === "THREE.WebGLProgram: gl.getProgramInfoLog()" &&
        args.length === 2 &&
        typeof args[1] === "string" &&
        args[1].length === 1
      ) {
        return;
      }
      let message = args.length > 0 ? argText(args[0]) : "";
      for (let i = 1; i < args.length; i++) message += " " + argText(args[i]);
      bus.$emit("qv:logger:add", { type, message, date: new Date() });
    };
    for (const name of forwarded) {
      const original = saved[name];
      con[name] = (...args: unknown[]) => {
        forward(levelOf[name], args);
        if (name === "error") original.apply(console, [...args, new Error().stack]);
        else original.apply(console, args);
      };
    }
    con.noTraceError = (...args: unknown[]) => {
      forward("error", args);
      saved.error.apply(console, args);
    };
  },

  unhook(): void {
    if (!this.saved) return;
    const con = console as unknown as Record<string, ConsoleFn>;
    for (const name of forwarded) con[name] = this.saved[name];
    delete con.noTraceError;
    this.saved = null;
  },
};
