// The bundled worker started from a Blob URL in headless Chromium, the way the
// engine starts it from the text inside engine.js.
import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { chromium } from "playwright-core";
// @ts-expect-error plain JavaScript helper without types
import { bundleWorker } from "./bundle-worker.mjs";

const browserPath = "/usr/bin/chromium";

describe.skipIf(!existsSync(browserPath))("physics worker in Chromium", () => {
  it("starts from a Blob URL, says ready and answers the protocol", async () => {
    const code: string = await bundleWorker();
    const browser = await chromium.launch({ executablePath: browserPath, headless: true, args: ["--disable-quic"] });
    try {
      const page = await browser.newPage();
      const result = await page.evaluate(async (text) => {
        const url = URL.createObjectURL(new Blob([text], { type: "text/javascript" }));
        const worker = new Worker(url);
        const seen: any[] = [];
        const wait = (test: (m: any) => boolean) =>
          new Promise<any>((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error("timeout")), 15000);
            worker.addEventListener("message", (e) => {
              seen.push(e.data.type);
              if (test(e.data)) {
                clearTimeout(timer);
                resolve(e.data);
              }
            });
          });
        const ready = wait((m) => m.type === "ready");
        const send = (type: string, data?: unknown) => worker.postMessage({ type, data });
        await ready;
        const v = (x: number, y: number, z: number) => ({ x, y, z });
        const q = { x: 0, y: 0, z: 0, w: 1 };
        send("addRigidBody", { id: "g", ownerId: "ground", type: "box", size: v(20, 1, 20), position: v(0, -0.5, 0), rotation: q, mass: 0 });
        send("addRigidBody", { id: "b", ownerId: "ball", type: "sphere", radius: 0.5, position: v(0, 3, 0), rotation: q, mass: 1 });
        const data = wait((m) => m.type === "data");
        send("start");
        const first = await data;
        const answer = wait((m) => m.type === "raycastResult");
        send("raycast", { id: "r", startVector: v(5, 5, 5), endVector: v(5, -5, 5), type: "Closest", returnObjects: true });
        const hit = await answer;
        worker.terminate();
        return { first: first.data.objects[0], hit: hit.data, ready: seen.filter((t) => t === "ready").length };
      }, code);
      expect(result.ready).toBe(1);
      expect(result.first).toMatchObject({ id: "b", type: "rigidBodyUpdate" });
      expect(result.hit.object).toBe("ground");
      expect(result.hit.point.y).toBeCloseTo(0, 3);
    } finally {
      await browser.close();
    }
  }, 60000);
});
