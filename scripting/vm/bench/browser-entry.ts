// Browser side of bench/vm: the page sets window.benchResult (or benchError).
import { Decoder, Encoder } from "@msgpack/msgpack";
import { createLuaVm } from "../LuaVm";
import { measureAll } from "./measure";

const encoder = new Encoder();
const decoder = new Decoder();

declare global {
  interface Window { benchResult?: Record<string, number>; benchError?: string; wasmoon: any }
}

async function main() {
  const mp = await fetch("./MessagePack.lua").then((r) => (r.ok ? r.text() : undefined)).catch(() => undefined);
  const vm = await createLuaVm();
  window.benchResult = await measureAll({
    vm,
    LuaFactory: window.wasmoon.LuaFactory,
    wasmoonUri: new URL("./glue.wasm", location.href).href,
    luaMessagePack: mp,
    // One encoder and decoder for all messages (a fresh one per call costs
    // about twice as much).
    encode: (v) => encoder.encode(v),
    decode: (b) => decoder.decode(b),
    log: (l) => console.log(l),
  });
}
main().catch((e) => { window.benchError = String(e && e.stack ? e.stack : e); });
