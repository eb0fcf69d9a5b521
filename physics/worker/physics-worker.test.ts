// The bundled worker, as the engine embeds it, under node:worker_threads:
// the protocol round trip from "ready" to results, answers and logs.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Worker } from "node:worker_threads";
// @ts-expect-error plain JavaScript helper without types
import { bundleWorker } from "./bundle-worker.mjs";

let worker: Worker;
const messages: any[] = [];
const waiters: { test: (m: any) => boolean; resolve: (m: any) => void }[] = [];
const stderr: string[] = [];

function next(test: (m: any) => boolean, timeout = 10000): Promise<any> {
  const found = messages.find(test);
  if (found) return Promise.resolve(found);
  return new Promise((resolve, reject) => {
    waiters.push({ test, resolve });
    setTimeout(() => reject(new Error("no such message from the worker")), timeout);
  });
}
const send = (type: string, data?: unknown) => worker.postMessage({ type, data });

beforeAll(async () => {
  const code: string = await bundleWorker({ node: true });
  worker = new Worker(code, { eval: true, stdout: true, stderr: true });
  worker.stdout.on("data", (d) => stderr.push(String(d)));
  worker.stderr.on("data", (d) => stderr.push(String(d)));
  worker.on("message", (m) => {
    messages.push(m);
    for (const w of waiters.splice(0)) {
      if (w.test(m)) w.resolve(m);
      else waiters.push(w);
    }
  });
  // Sent before the module is ready: handled once it is.
  send("reset", false);
  await next((m) => m.type === "ready");
});

afterAll(async () => {
  await worker?.terminate();
});

describe("physics worker", () => {
  it("says ready once and logs the world it built", async () => {
    expect(messages.filter((m) => m.type === "ready")).toEqual([{ type: "ready" }]);
    for (let i = 0; i < 100 && !stderr.join("").includes("Discrete"); i++) await new Promise((r) => setTimeout(r, 20));
    const out = stderr.join("");
    expect(out).toContain("[PHYSICS] Soft rigid dynamics world created.");
    expect(out).toContain("[PHYSICS] Physics freed");
    expect(out).toContain("[PHYSICS] Discrete dynamics world created.");
  });

  it("steps on its own timer and posts data records while running", async () => {
    const v = (x: number, y: number, z: number) => ({ x, y, z });
    send("addRigidBody", { id: "g", type: "box", size: v(50, 1, 50), position: v(0, -0.5, 0), rotation: { x: 0, y: 0, z: 0, w: 1 }, mass: 0, group: 1, mask: 1 });
    send("addRigidBody", { id: "b", ownerId: "n1", type: "sphere", radius: 0.5, position: v(0, 2, 0), rotation: { x: 0, y: 0, z: 0, w: 1 }, mass: 1, group: 1, mask: 1 });
    send("start");
    const first = await next((m) => m.type === "data");
    expect(first.data.objects[0]).toEqual({ id: "b", type: "rigidBodyUpdate", position: expect.any(Object), rotation: expect.any(Object) });
    expect(first.data.vehicles).toEqual([]);
    expect(first.data.collisions).toEqual([]);
    const later = await next((m) => m.type === "data" && m.data.timing.totalTime > 0.5);
    expect(later.data.objects[0].position.y).toBeLessThan(2);
    send("stop");
  });

  it("answers queries and logs unknown message types", async () => {
    send("raycast", { id: "q1", startVector: { x: 0, y: 5, z: 0 }, endVector: { x: 0, y: -5, z: 0 }, type: "Closest", returnObjects: true });
    const answer = await next((m) => m.type === "raycastResult" && m.id === "q1");
    expect(answer.data.object).toBe("n1");
    send("teleport");
    send("raycast", { id: "q2", startVector: { x: 30, y: 5, z: 30 }, endVector: { x: 30, y: 4, z: 30 }, type: "AllHits" });
    expect((await next((m) => m.id === "q2")).data).toEqual([]);
    for (let i = 0; i < 100 && !stderr.join("").includes("teleport"); i++) await new Promise((r) => setTimeout(r, 20));
    expect(stderr.join("")).toContain("[PHYSICS]: Unknown message type: teleport");
  });
});
