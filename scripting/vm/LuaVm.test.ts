import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import type { LuaVm } from "./LuaVm";
import { runCase, type CasesDoc } from "./tests/runCases";
import { corpusFiles, runCorpus, type CorpusTexts } from "./tests/corpus";
import { spawnSync } from "node:child_process";

const wasmFile = fileURLToPath(new URL("../../build/wasm/luavm.js", import.meta.url));
const haveWasm = existsSync(wasmFile);
if (!haveWasm) console.warn(`skipping the VM module tests: ${wasmFile} is missing (build the luavm target)`);

const doc: CasesDoc = JSON.parse(readFileSync(new URL("./tests/cases.json", import.meta.url), "utf8"));

describe.skipIf(!haveWasm)("script VM module (WebAssembly)", () => {
  let vm: LuaVm;
  beforeAll(async () => {
    const { createLuaVm } = await import("./LuaVm");
    vm = await createLuaVm();
  });

  describe("table of Lua programs", () => {
    it.each(doc.cases.map((c) => [c.name, c]))("%s", (_name, c) => {
      expect(runCase(vm, doc, c)).toEqual([]);
    });
  });

  it("keeps a call's payload valid after the call resumed from a message", () => {
    const printed: string[] = [];
    vm.setCallbacks({ print: (l) => printed.push(l) });
    vm.setMemoryLimit(0);
    vm.setInstructionBudget(0);
    vm.setSynchronousMessages(false);
    expect(vm.script_engine_init([
      "function __late(p, n)",
      "  coroutine.yield('a.b', nil)",
      "  print(peekString(p, 0, n))",
      "end"].join("\n"))).toBe(0);
    const r = vm.script_engine_callhook("__late", new TextEncoder().encode("first payload"));
    expect(r?.type).toBe("yield");
    // Another call and a reply in between must not disturb it.
    vm.script_engine_callhook("__missing", new TextEncoder().encode("other bytes!!"));
    expect(vm.script_engine_resume((r as { threadRef: number }).threadRef, new TextEncoder().encode("reply"))).toBeUndefined();
    expect(printed).toEqual(["first payload"]);
  });

  it("survives hundreds of exceptions thrown by host callbacks", () => {
    const errors: string[] = [];
    let sends = 0;
    vm.setCallbacks({
      printErr: (l) => errors.push(l),
      hostSendMessage: () => { sends++; throw new Error("handler broke"); },
      hostRequireModule: () => { throw new Error("no modules here"); },
    });
    expect(vm.script_engine_init([
      "function __send() sendMessage('x.y', nil); error('not reached') end",
      "function __req() print(require('anything')) end",
      "function __ok() local t = {} for i = 1, 10 do t[i] = tostring(i) end return #t end"].join("\n"))).toBe(0);
    for (let i = 0; i < 500; i++) {
      expect(vm.script_engine_callhook("__send")).toBeUndefined();
      expect(vm.script_engine_callhook("__req")).toBeUndefined();
    }
    expect(sends).toBe(500);
    expect(errors.filter((e) => e.startsWith("Error in hostSendMessage: handler broke"))).toHaveLength(500);
    expect(errors.filter((e) => e.startsWith("Error in hostRequireModule: no modules here"))).toHaveLength(500);
    expect(vm.script_engine_callhook("__ok")).toBeUndefined();
    expect(vm.liveThreads()).toBe(0);
  });

  const haveCorpus = Object.values(corpusFiles).every((f) => existsSync(f));
  it.skipIf(!haveCorpus)("runs Lua programs written elsewhere (luaunit, dkjson, lua-MessagePack)", () => {
    const texts = Object.fromEntries(Object.entries(corpusFiles).map(([k, f]) => [k, readFileSync(f, "latin1")]));
    const harness = readFileSync(new URL("./tests/corpus.lua", import.meta.url), "utf8");
    const results = runCorpus(vm, { ...texts, harness } as CorpusTexts);
    expect(results.filter(([, f]) => f.length)).toEqual([]);
    expect(results).toHaveLength(3);
  });

  it.skipIf(!existsSync("/usr/bin/jsc"))("passes the same tables in JavaScriptCore", () => {
    const driver = fileURLToPath(new URL("./tests/jsc/run.mjs", import.meta.url));
    const r = spawnSync(process.execPath, [driver], { encoding: "utf8", timeout: 300000 });
    expect(r.stdout).toMatch(/jsc: \d+ passed, 0 failed/);
    expect(r.status).toBe(0);
  }, 300000);

  it("answers the editor debugger operations with 'not supported'", () => {
    expect(vm.debugger_enable()).toBe("not supported");
    expect(vm.scriptitem_set_breakpoint("x", 1)).toBe("not supported");
  });
});
