// The WebAssembly half of the VM benchmark, shared by Node and the browser.
// Every figure is operations per second (best of three runs).
import type { LuaVm } from "../LuaVm";

export interface WasmoonFactory {
  createEngine(): Promise<{
    global: { set(name: string, value: unknown): void; close(): void };
    doStringSync(code: string): unknown;
  }>;
}

export interface MeasureDeps {
  vm: LuaVm;
  LuaFactory: new (wasmUri?: string) => WasmoonFactory;
  wasmoonUri?: string;
  /** lua-MessagePack 0.5.2 (the script library's packer), when available. */
  luaMessagePack?: string;
  encode(value: unknown): Uint8Array;
  decode(bytes: Uint8Array): unknown;
  log(line: string): void;
}

const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

function best(n: number, run: () => void): number {
  let b = Infinity;
  for (let k = 0; k < 3; k++) {
    const t0 = now();
    run();
    b = Math.min(b, now() - t0);
  }
  return Math.round((n * 1000) / b);
}

const N_CALLS = 2_000_000;
const N_MSG = 100_000;

export async function measureAll(d: MeasureDeps): Promise<Record<string, number>> {
  const { vm } = d;
  const out: Record<string, number> = {};
  const reply50 = new Uint8Array(50).fill(114);
  // A typical message and reply of the script library: named arguments packed
  // with MessagePack (about 50 bytes each way).
  const replyObj = { x: 1.5, y: -2.25, z: 3.125, name: "reply-text-12345" };
  const replyPacked = d.encode(replyObj);
  const modules: Record<string, string> = d.luaMessagePack ? { MessagePack: d.luaMessagePack } : {};
  let handled = 0;
  vm.setCallbacks({
    hostRequireModule: (name) => modules[name] ?? "",
    hostSendMessage: (target, payload) => {
      handled++;
      if (target === "bench.echo") return reply50;
      d.decode(payload!);
      return d.encode(replyObj);
    },
    printErr: (l) => d.log(`lua: ${l}`),
  });
  vm.setMemoryLimit(0);
  vm.setInstructionBudget(0);
  const hooks = `
local payload = string.rep('p', 50)
local abs = math.abs
local native = require 'vm.msgpack'
local luamp = ${d.luaMessagePack ? "require 'MessagePack'" : "nil"}
local msg = { obj = 12, x = 1.5, y = 2.25, z = -3.125, name = 'abcdefgh' }
function __ccalls() for i = 1, ${N_CALLS} do abs(i) end end
function __rt() for i = 1, ${N_MSG} do local p, n = coroutine.yield('bench.echo', payload); peekString(p, 0, n) end end
function __sync() for i = 1, ${N_MSG} do sendMessage('bench.echo', payload) end end
function __rt_luamp() for i = 1, ${N_MSG} do
  local p, n = coroutine.yield('bench.msg', luamp.pack(msg)); luamp.unpack(peekString(p, 0, n)) end end
function __rt_native() for i = 1, ${N_MSG} do
  local p, n = coroutine.yield('bench.msg', native.pack(msg)); native.unpack(peekString(p, 0, n)) end end
function __sync_native() for i = 1, ${N_MSG} do native.unpack(sendMessage('bench.msg', native.pack(msg))) end end
`;
  if (vm.script_engine_init(hooks) !== 0) throw new Error("the VM did not start");

  // The engine's call loop: dispatch each yielded message and resume.
  const loop = (hook: string) => {
    let r = vm.script_engine_callhook(hook);
    while (r?.type === "yield") {
      const reply = r.function === "bench.echo" ? reply50 : (d.decode(r.payload!), d.encode(replyObj));
      r = vm.script_engine_resume(r.threadRef, reply);
    }
    if (r) throw new Error(`${hook}: ${r.msg}`);
  };
  const hook = (name: string) => {
    const r = vm.script_engine_callhook(name);
    if (r) throw new Error(`${name}: ${JSON.stringify(r)}`);
  };

  out.c_calls = best(N_CALLS, () => hook("__ccalls"));
  out.roundtrip_yield = best(N_MSG, () => loop("__rt"));
  out.roundtrip_sync = best(N_MSG, () => hook("__sync"));
  if (d.luaMessagePack) out.msg_yield_luamp = best(N_MSG, () => loop("__rt_luamp"));
  out.msg_yield_native = best(N_MSG, () => loop("__rt_native"));
  out.msg_sync_native = best(N_MSG, () => hook("__sync_native"));
  // The same yield-form programs with the VM's synchronous messages on: the
  // library unchanged, each message answered through hostSendMessage.
  vm.setSynchronousMessages(true);
  out.roundtrip_yield_syncmode = best(N_MSG, () => hook("__rt"));
  if (d.luaMessagePack) out.msg_yield_luamp_syncmode = best(N_MSG, () => hook("__rt_luamp"));
  out.msg_yield_native_syncmode = best(N_MSG, () => hook("__rt_native"));
  vm.setSynchronousMessages(false);
  if (handled === 0) throw new Error("the host saw no message");
  void replyPacked;

  // The anchor: a Lua->JS function call in wasmoon.
  const factory = new d.LuaFactory(d.wasmoonUri);
  const lua = await factory.createEngine();
  try {
    lua.global.set("jsfn", () => undefined);
    const s50 = "r".repeat(50);
    lua.global.set("jsstr", (_s: string) => s50);
    out.wasmoon_call = best(N_MSG * 2, () => lua.doStringSync(`local f = jsfn for i = 1, ${N_MSG * 2} do f(i) end`));
    out.wasmoon_call_string = best(N_MSG, () =>
      lua.doStringSync(`local f, p = jsstr, string.rep('p', 50) for i = 1, ${N_MSG} do local r = f(p) end`));
  } finally {
    lua.global.close();
  }
  return out;
}
