// Entry of the physics worker: builds the WebAssembly world, answers the page's
// messages and steps the world on a 60 Hz timer. Messages that arrive while
// the module is still loading are handled once it is ready.
import createPhysics from "@wasm/physics";
import { PhysicsWorkerCore } from "./physics-core";

const scope = self as unknown as {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((event: { data: any }) => void) | null;
};

const post = (message: unknown, transfer?: Transferable[]) =>
  transfer && transfer.length ? scope.postMessage(message, transfer) : scope.postMessage(message);

let core: PhysicsWorkerCore | undefined;
const pending: any[] = [];
scope.onmessage = (event) => {
  if (core) core.handleMessage(event.data);
  else pending.push(event.data);
};

createPhysics({
  onLog: (line) => console.log(line),
  printErr: (text) => console.warn(`[PHYSICS] ${text}`),
})
  .then((module) => {
    core = new PhysicsWorkerCore(module, post);
    post({ type: "ready" });
    for (const message of pending.splice(0)) core.handleMessage(message);
    const c = core;
    setInterval(() => c.tick(performance.now() / 1000), 1000 / 60);
  })
  .catch((error) => {
    console.error("[PHYSICS] Could not load the physics module", error);
    post({ type: "fatal", error: String(error) });
  });
