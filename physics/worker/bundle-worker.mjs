// Bundles the physics worker the way the engine embeds it (one classic script
// with the WebAssembly module inside), for tests and the benchmark. With
// `node: true` a prelude maps the worker globals onto node:worker_threads.
import { build } from "esbuild";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const root = fileURLToPath(new URL("../../", import.meta.url));

const nodePrelude = `
const { parentPort: __port } = require("node:worker_threads");
globalThis.self = globalThis;
globalThis.postMessage = (message, transfer) => __port.postMessage(message, transfer);
__port.on("message", (data) => globalThis.onmessage && globalThis.onmessage({ data }));
`;

export async function bundleWorker({ entry = here + "physics.worker.ts", node = false, wasm = root + "build/wasm/physics.js" } = {}) {
  const result = await build({
    entryPoints: [entry],
    bundle: true,
    format: "iife",
    platform: "browser",
    target: "es2022",
    write: false,
    logLevel: "silent",
    alias: { "@wasm/physics": wasm },
    banner: node ? { js: nodePrelude } : undefined,
  });
  return result.outputFiles[0].text;
}
