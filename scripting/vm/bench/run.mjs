#!/usr/bin/env node
// Orchestrates bench/vm: bundles the measurements for Node and the browser,
// runs them in Node, in headless Chromium and natively, and prints the ratios.
// The builds (native vm_bench_native, wasm luavm) are made by bench/vm first.
import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../../../", import.meta.url));
const out = path.join(root, "build/vm-bench");
mkdirSync(out, { recursive: true });
const wasm = path.join(root, "build/wasm/luavm.js");
const mpFile = "/usr/share/lua/5.3/MessagePack.lua";

// wasmoon (npm, exact version) from the project's node_modules or the cache.
const cacheNpm = path.join(process.env.XDG_CACHE_HOME || path.join(process.env.HOME, ".cache"), "vantor/bench-npm");
let wasmoonDir;
for (const dir of [root, cacheNpm]) {
  if (existsSync(path.join(dir, "node_modules/wasmoon/package.json"))) { wasmoonDir = dir; break; }
}
if (!wasmoonDir) {
  console.log("wasmoon is not installed: npm install --save-exact --save-dev wasmoon@1.16.0");
  process.exit(1);
}
const wasmoonDist = path.join(wasmoonDir, "node_modules/wasmoon/dist");

const common = { bundle: true, format: "esm", alias: { "@wasm/luavm": wasm }, logLevel: "error" };
await build({ ...common, entryPoints: [fileURLToPath(new URL("./node-entry.ts", import.meta.url))],
  platform: "node", outfile: path.join(out, "bench-node.mjs") });
await build({ ...common, entryPoints: [fileURLToPath(new URL("./browser-entry.ts", import.meta.url))],
  platform: "browser", outfile: path.join(out, "bench-browser.mjs") });
copyFileSync(path.join(wasmoonDist, "index.js"), path.join(out, "wasmoon.js"));
copyFileSync(path.join(wasmoonDist, "glue.wasm"), path.join(out, "glue.wasm"));
if (existsSync(mpFile)) copyFileSync(mpFile, path.join(out, "MessagePack.lua"));
writeFileSync(path.join(out, "index.html"),
  '<!doctype html><meta charset="utf-8"><script src="wasmoon.js"></script><script type="module" src="bench-browser.mjs"></script>');

function runJson(cmd, args, env) {
  const r = spawnSync(cmd, args, { encoding: "utf8", env: { ...process.env, ...env }, timeout: 600000 });
  if (r.status !== 0) throw new Error(`${cmd} failed: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split("\n").pop());
}

const native = runJson(path.join(root, "build/bin/vm_bench_native"), []);
const node = runJson(process.execPath, [path.join(out, "bench-node.mjs")], { WASMOON_DIR: wasmoonDir });

// Headless Chromium through playwright-core, pages served from 127.0.0.1.
async function inChromium() {
  const types = { ".html": "text/html", ".mjs": "text/javascript", ".js": "text/javascript", ".wasm": "application/wasm", ".lua": "text/plain" };
  const server = createServer((req, res) => {
    const file = path.join(out, path.normalize(new URL(req.url, "http://x").pathname).replace(/^([/\\])+/, ""));
    if (!file.startsWith(out) || !existsSync(file)) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { chromium } = createRequire(path.join(root, "package.json"))("playwright-core");
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
    args: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--disable-quic"] });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await page.waitForFunction(() => window.benchResult || window.benchError, null, { timeout: 600000, polling: 500 });
    const err = await page.evaluate(() => window.benchError);
    if (err) throw new Error(err);
    return await page.evaluate(() => window.benchResult);
  } finally {
    await browser.close();
    server.close();
  }
}
let chromium;
try {
  chromium = await inChromium();
} catch (e) {
  console.log(`chromium: not measured (${e.message.split("\n")[0]})`);
}

const fmt = (n) => (n === undefined ? "-" : n >= 1e6 ? `${(n / 1e6).toFixed(2)} M/s` : `${(n / 1e3).toFixed(0)} k/s`);
const us = (n) => (n ? `${(1e6 / n).toFixed(3)} µs` : "-");
const rows = [
  ["(a) Lua->C function calls", "c_calls"],
  ["(b) message round trip, yield/resume, 50 B each way", "roundtrip_yield"],
  ["(e) same message through synchronous sendMessage", "roundtrip_sync"],
  ["    MessagePack message, pure-Lua packer, yield", "msg_yield_luamp"],
  ["    MessagePack message, native packer, yield", "msg_yield_native"],
  ["    MessagePack message, native packer, sync", "msg_sync_native"],
  ["(b') message round trip, synchronous messages on", "roundtrip_yield_syncmode"],
  ["    MessagePack message, pure-Lua packer, sync mode", "msg_yield_luamp_syncmode"],
  ["    MessagePack message, native packer, sync mode", "msg_yield_native_syncmode"],
  ["(d) wasmoon Lua->JS call, no arguments", "wasmoon_call"],
  ["(d) wasmoon Lua->JS call, 50 B string in and out", "wasmoon_call_string"],
];
console.log("VM benchmark (operations per second, time per operation)");
console.log(`${"".padEnd(54)}${"Node".padEnd(24)}Chromium`);
for (const [label, key] of rows)
  console.log(`${label.padEnd(54)}${`${fmt(node[key])} ${us(node[key])}`.padEnd(24)}${fmt(chromium?.[key])} ${us(chromium?.[key])}`);
console.log(`(c) native: round trip ${fmt(native.native_roundtrip)} ${us(native.native_roundtrip)}, sync ${fmt(native.native_sync)}, Lua->C ${fmt(native.native_c_calls)}`);

const r2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : "nan");
const kv = {
  node_roundtrip_per_s: node.roundtrip_yield,
  node_sync_per_s: node.roundtrip_sync,
  node_wasmoon_call_per_s: node.wasmoon_call,
  native_roundtrip_per_s: native.native_roundtrip,
  node_roundtrip_vs_wasmoon_ratio: r2(node.roundtrip_yield / node.wasmoon_call),
  node_roundtrip_vs_wasmoon_string_ratio: r2(node.roundtrip_yield / node.wasmoon_call_string),
  node_sync_vs_wasmoon_ratio: r2(node.roundtrip_sync / node.wasmoon_call),
  node_sync_vs_yield_ratio: r2(node.roundtrip_sync / node.roundtrip_yield),
  node_roundtrip_vs_native_ratio: r2(node.roundtrip_yield / native.native_roundtrip),
  node_syncmode_per_s: node.roundtrip_yield_syncmode,
  node_syncmode_vs_wasmoon_ratio: r2(node.roundtrip_yield_syncmode / node.wasmoon_call),
  node_c_calls_per_s: node.c_calls,
  node_msg_native_sync_vs_luamp_yield_ratio: r2(node.msg_sync_native / node.msg_yield_luamp),
};
if (chromium) {
  Object.assign(kv, {
    chromium_roundtrip_per_s: chromium.roundtrip_yield,
    chromium_sync_per_s: chromium.roundtrip_sync,
    chromium_wasmoon_call_per_s: chromium.wasmoon_call,
    chromium_roundtrip_vs_wasmoon_ratio: r2(chromium.roundtrip_yield / chromium.wasmoon_call),
    chromium_sync_vs_wasmoon_ratio: r2(chromium.roundtrip_sync / chromium.wasmoon_call),
    chromium_syncmode_vs_wasmoon_ratio: r2(chromium.roundtrip_yield_syncmode / chromium.wasmoon_call),
    chromium_msg_native_syncmode_vs_luamp_yield_ratio: r2(chromium.msg_yield_native_syncmode / chromium.msg_yield_luamp),
    chromium_roundtrip_vs_native_ratio: r2(chromium.roundtrip_yield / native.native_roundtrip),
  });
}
console.log(`bench vm: ${Object.entries(kv).map(([k, v]) => `${k}=${v}`).join(" ")}`);
