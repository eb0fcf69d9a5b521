// Node side of bench/vm: prints the measurements as one JSON line.
import { createRequire } from "node:module";
import { existsSync, readFileSync } from "node:fs";
import { Decoder, Encoder } from "@msgpack/msgpack";
import { createLuaVm } from "../LuaVm";
import { measureAll } from "./measure";

const encoder = new Encoder();
const decoder = new Decoder();

const wasmoonDir = process.env.WASMOON_DIR!;
const require = createRequire(`${wasmoonDir}/`);
const { LuaFactory } = require("wasmoon");
const mpFile = "/usr/share/lua/5.3/MessagePack.lua";

const vm = await createLuaVm();
const result = await measureAll({
  vm,
  LuaFactory,
  luaMessagePack: existsSync(mpFile) ? readFileSync(mpFile, "latin1") : undefined,
  // One encoder and decoder for all messages (a fresh one per call costs
  // about twice as much).
  encode: (v) => encoder.encode(v),
  decode: (b) => decoder.decode(b),
  log: (l) => console.error(l),
});
console.log(JSON.stringify(result));
