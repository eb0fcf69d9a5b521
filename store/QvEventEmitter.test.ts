import { afterEach, describe, expect, it, vi } from "vitest";
import { QvEventEmitter, logger } from "./QvEventEmitter";

afterEach(() => vi.restoreAllMocks());

describe("QvEventEmitter", () => {
  it("runs listeners before once-listeners, each in registration order, with the owner as receiver", async () => {
    const e = new QvEventEmitter();
    const calls: string[] = [];
    const owner = { tag: "o" };
    e.$once("x", () => calls.push("once1"));
    e.$on("x", function (this: any, a: number) { calls.push(`on1:${a}:${this?.tag}`); }, owner);
    e.$once("x", () => calls.push("once2"));
    e.$on("x", () => calls.push("on2"));
    const handle = e.$emit("x", 7);
    expect(calls).toEqual(["on1:7:o", "on2", "once1", "once2"]);
    await expect(handle).resolves.toBeUndefined();
    expect(e.listenerCount("x")).toBe(2);
    e.$emitSync("x", 1);
    expect(calls.slice(4)).toEqual(["on1:1:o", "on2"]);
  });

  it("matches owners exactly on removal", () => {
    const e = new QvEventEmitter();
    const f = () => {};
    const o = {};
    e.$on("a", f);
    e.$on("a", f);
    e.$on("a", f, o);
    e.$once("a", f, o);
    e.$on("b", f, o);
    expect(e.$off("a", f)).toBe(2);
    expect(e.listenerCount("a")).toBe(2);
    expect(e.$offByOwner("a", o)).toBe(2);
    expect(e.listenerCount("a")).toBe(0);
    expect(e.listenerCount("b")).toBe(1);
    expect(e.listenerCount("never")).toBe(0);
    expect(e.$hasListener("b")).toBe(true);
  });

  it("refuses a listener that is not callable", () => {
    const e = new QvEventEmitter();
    vi.spyOn(console, "trace").mockImplementation(() => {});
    expect(() => e.$on("a", 42 as any)).toThrow("Listener must be of type function");
    expect(() => e.$once("a", "f" as any)).toThrow("Listener must be of type function");
    expect(e.listenerCount("a")).toBe(0);
  });

  // Changes made by listeners during an emission.
  const cases: [string, (e: QvEventEmitter, log: string[]) => void, string[], string[]][] = [
    [
      "a listener that removes itself makes the next one skipped, in this emission only",
      (e, log) => {
        const self = () => { log.push("A"); e.$off("x", self); };
        e.$on("x", self);
        e.$on("x", () => log.push("B"));
        e.$on("x", () => log.push("C"));
      },
      ["A", "C"],
      ["B", "C"],
    ],
    [
      "an entry appended during the walk runs in the same emission",
      (e, log) => {
        let added = false;
        e.$on("x", () => {
          log.push("A");
          if (!added) { added = true; e.$on("x", () => log.push("N")); }
        });
      },
      ["A", "N"],
      ["A", "N"],
    ],
    [
      "a once-entry added by a listener runs in the same emission and then is gone",
      (e, log) => {
        let n = 0;
        e.$on("x", () => { log.push("A"); if (n++ === 0) e.$once("x", () => log.push("O")); });
      },
      ["A", "O"],
      ["A"],
    ],
    [
      "a once-entry added during the once walk is called and dropped",
      (e, log) => {
        e.$once("x", () => { log.push("O1"); e.$once("x", () => log.push("O2")); });
      },
      ["O1", "O2"],
      [],
    ],
    [
      "removing an entry after the current position drops it from this emission",
      (e, log) => {
        const c = () => log.push("C");
        e.$on("x", () => { log.push("A"); e.$off("x", c); });
        e.$on("x", () => log.push("B"));
        e.$on("x", c);
      },
      ["A", "B"],
      ["A", "B"],
    ],
    [
      "a throwing listener does not stop the others",
      (e, log) => {
        e.$on("x", () => { throw new Error("boom"); });
        e.$on("x", () => log.push("B"));
      },
      ["B"],
      ["B"],
    ],
  ];
  it.each(cases)("%s", (_name, setup, first, second) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const e = new QvEventEmitter();
    const log: string[] = [];
    setup(e, log);
    expect(() => e.$emitSync("x")).not.toThrow();
    expect(log).toEqual(first);
    log.length = 0;
    e.$emitSync("x");
    expect(log).toEqual(second);
  });

  it("reports slow emissions in debug mode, except for \"log\"", () => {
    const spy = vi.spyOn(console, "log").mockImplementation(() => {});
    const e = new QvEventEmitter();
    const slow = () => { const t = Date.now(); while (Date.now() - t < 6); };
    e.$on("slow", slow);
    e.$on("log", slow);
    e.$emitSync("slow");
    expect(spy).not.toHaveBeenCalled();
    e.setDebugMode(true);
    e.$emitSync("slow");
    e.$emitSync("log");
    expect(spy).toHaveBeenCalledTimes(1);
    expect(spy.mock.calls[0][0]).toMatch(/^Expensive event slow: \d+ms$/);
  });
});

describe("logger", () => {
  it("forwards console output as events and restores the console", () => {
    const original = console.warn;
    const seen: any[] = [];
    const sink = vi.fn();
    console.warn = sink;
    try {
      const bus = new QvEventEmitter();
      bus.$on("qv:logger:add", (r) => seen.push(r));
      logger.hook(bus);
      logger.hook(bus);
      console.warn("careful", 3, { toString() { throw new Error("no"); } });
      console.warn("THREE.WebGLProgram: gl.getProgramInfoLog()", "\n");
      logger.unhook();
      console.warn("after");
      expect(seen).toHaveLength(1);
      expect(seen[0].type).toBe("warning");
      expect(seen[0].message).toBe("careful 3 ?");
      expect(seen[0].date).toBeInstanceOf(Date);
      expect(sink).toHaveBeenCalledTimes(3);
      expect(console.warn).toBe(sink);
    } finally {
      console.warn = original;
    }
  });
});
