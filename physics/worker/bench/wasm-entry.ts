// Benchmark worker: the scene through the worker protocol of our module. The
// page's messages go through the shell's message handling, every step builds
// and posts the "data" record as the real worker does.
import createPhysics from "@wasm/physics";
import { PhysicsWorkerCore } from "../physics-core";
// @ts-expect-error plain JavaScript module
import { Boxes, Dt, Steps, boxPosition } from "./scene.mjs";

declare const postMessage: (message: unknown, transfer?: Transferable[]) => void;

const rotation = { x: 0, y: 0, z: 0, w: 1 };

createPhysics({ onLog: () => {} }).then((module) => {
  let posted = 0;
  const core = new PhysicsWorkerCore(module, (message, transfer) => {
    posted++;
    postMessage(message, transfer);
  }, { log() {}, warn: console.warn, error: console.error });
  const send = (type: string, data?: unknown) => core.handleMessage({ type, data });
  send("reset", false);
  send("setGravity", { x: 0, y: -9.81, z: 0 });
  send("addRigidBody", { id: "ground", type: "box", size: { x: 200, y: 1, z: 200 }, position: { x: 0, y: -0.5, z: 0 }, rotation, mass: 0, group: 1, mask: 1 });
  for (let i = 0; i < Boxes; i++)
    send("addRigidBody", { id: `box${i}`, ownerId: `node${i}`, type: "box", size: { x: 1, y: 1, z: 1 }, position: boxPosition(i), rotation, mass: 1, group: 1, mask: 1 });
  send("start");
  const t0 = performance.now();
  for (let i = 0; i < Steps; i++) core.simulate(Dt);
  const ms = performance.now() - t0;
  postMessage({ type: "result", msPerStep: ms / Steps, posted });
});
