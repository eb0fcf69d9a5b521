// The programs of corpus.lua (luaunit's self-test, dkjson's test program,
// lua-MessagePack against the native packer) run in a VM module. Used by the
// vitest suite and the JavaScriptCore driver; VmCorpusTest.cpp does the same
// natively.
import type { LuaVm } from "../LuaVm";

export interface CorpusTexts {
  harness: string; // corpus.lua
  luaunit: string;
  luaunitTests: string;
  dkjson: string;
  dkjsonTests: string;
  messagePack: string;
}

export const corpusFiles = {
  luaunit: "/usr/share/lua/5.4/luaunit.lua",
  luaunitTests: "/usr/share/doc/lua-unit/examples/test_luaunit.lua",
  dkjson: "/usr/share/lua/5.4/dkjson.lua",
  dkjsonTests: "/usr/share/doc/lua-dkjson/examples/jsontest.lua",
  messagePack: "/usr/share/lua/5.3/MessagePack.lua",
};

// What the stock lua5.4 interpreter prints for dkjson's test program.
export const dkjsonExpected = [
  'sparse array (#=0) encoded as:\t{"1000":"x"}',
  'sparse array (#=1) encoded as:\t{"1":"a","1000":"x"}',
  'mixed table encoded as:\t{"1":"a","5":"c","x":"x"}',
  "NaN is converted to:\t[null]",
  "+Inf is converted to:\t[null]",
  "-Inf is converted to:\t[null]",
  "dkjson: done",
];

const enc = (s: string) => {
  const b = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i) & 0xff; // the texts are ASCII
  return b;
};

export function runCorpus(vm: LuaVm, t: CorpusTexts): [string, string[]][] {
  let printed: string[] = [];
  const errors: string[] = [];
  const modules: Record<string, string> = { luaunit: t.luaunit, dkjson: t.dkjson, MessagePack: t.messagePack };
  vm.setMemoryLimit(0);
  vm.setInstructionBudget(0);
  vm.setSynchronousMessages(false);
  vm.setCallbacks({
    print: (l) => printed.push(l),
    printErr: (l) => errors.push(l),
    hostRequireModule: (name) => modules[name] ?? "",
    hostSendMessage: (target, payload) => {
      if (target !== "corpus.text" || !payload) return undefined;
      const name = String.fromCharCode(...payload);
      return enc(name === "jsontest.lua" ? t.dkjsonTests : t.luaunitTests);
    },
  });
  if (vm.script_engine_init(t.harness) !== 0) return [["corpus init", errors]];
  const run = (hook: string): string[] => {
    printed = [];
    const r = vm.script_engine_callhook(hook);
    return r === undefined ? [] : [`${hook} ended with ${JSON.stringify(r)}`];
  };
  const results: [string, string[]][] = [];

  let f = run("__luaunit");
  const last = printed[printed.length - 1] ?? "";
  if (!/^luaunit: 206 run, 206 passed, 0 failed, 0 errors$/.test(last)) f.push(printed.join("\n"));
  results.push(["luaunit self-test", f]);

  f = run("__dkjson");
  // Table iteration order is unspecified in Lua (string hashes are seeded per
  // state), so the object of the "mixed table" line is compared by content.
  const mixed = "mixed table encoded as:\t";
  const canonical = (l: string) => {
    if (!l.startsWith(mixed)) return l;
    const o = JSON.parse(l.slice(mixed.length));
    return mixed + JSON.stringify(Object.fromEntries(Object.keys(o).sort().map((k) => [k, o[k]])));
  };
  const lines = printed.filter((l) => !l.startsWith("test could not switch to locale")).map(canonical);
  if (JSON.stringify(lines) !== JSON.stringify(dkjsonExpected)) f.push(JSON.stringify(lines));
  results.push(["dkjson test program", f]);

  f = run("__msgpack");
  if (printed.length !== 1 || !printed[0].endsWith(", 0 differ")) f.push(printed.join("\n"));
  results.push(["native packer equals lua-MessagePack", f]);
  return results;
}
