// Runs the WebAssembly world through the worker protocol and ammo.js in the
// same worker_threads harness, alternately, and prints the best of each.
// Usage: node harness.mjs <physics.js> <ammo.wasm.js> [rounds]
import { Worker } from "node:worker_threads";
import { fileURLToPath } from "node:url";
import { bundleWorker } from "../bundle-worker.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const [wasmPath, ammoPath, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 3);

function run(worker) {
  return new Promise((resolve, reject) => {
    let posted = 0;
    worker.on("message", (m) => {
      if (m.type === "data") posted++;
      if (m.type === "result") {
        resolve({ ...m, received: posted });
        worker.terminate();
      }
    });
    worker.on("error", reject);
  });
}

const code = wasmPath ? await bundleWorker({ entry: here + "wasm-entry.ts", node: true, wasm: wasmPath }) : null;
const best = { wasm: Infinity, ammo: Infinity };
for (let r = 0; r < rounds; r++) {
  if (code) {
    const w = await run(new Worker(code, { eval: true }));
    best.wasm = Math.min(best.wasm, w.msPerStep);
    console.log(`round ${r + 1}: wasm ${w.msPerStep.toFixed(3)} ms/step (${w.posted} records posted)`);
  }
  if (ammoPath) {
    const a = await run(new Worker(here + "ammo-worker.cjs", { workerData: { ammo: ammoPath, scene: here + "scene.mjs" } }));
    best.ammo = Math.min(best.ammo, a.msPerStep);
    console.log(`round ${r + 1}: ammo ${a.msPerStep.toFixed(3)} ms/step (${a.posted} records posted)`);
  }
}
console.log(JSON.stringify(best));
