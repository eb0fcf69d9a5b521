// The engine's side of the physics worker: starts the worker that travels
// inside the engine bundle and tracks whether it is ready.
import { QvEventEmitter } from "../store/QvEventEmitter";
import physicsWorkerText from "./worker/physics.worker.ts?worker-text";

export const QvPhysicsDebugModeOff = 0;
export const QvPhysicsDebugModeRaycast = 3;

export class QvPhysics extends QvEventEmitter {
  worker: Worker | null = null;
  ready = false;
  fatal = false;
  physicsDebugMode: number;
  private initPromise: Promise<void> | null = null;

  constructor(debugMode: number = QvPhysicsDebugModeOff) {
    super();
    this.physicsDebugMode = debugMode;
  }

  /** Creates the worker; resolves once its world reported "ready". */
  init(): Promise<void> {
    if (this.initPromise) return this.initPromise;
    this.initPromise = new Promise<void>((resolve, reject) => {
      const url = URL.createObjectURL(new Blob([physicsWorkerText], { type: "text/javascript" }));
      const worker = new Worker(url);
      this.worker = worker;
      worker.onmessage = (event: MessageEvent) => {
        const message = event.data;
        if (message?.type === "ready") {
          this.ready = true;
          this.$emit("ready");
          worker.postMessage({ type: "setDebugMode", data: this.physicsDebugMode === QvPhysicsDebugModeRaycast ? 0 : this.physicsDebugMode });
          resolve();
        } else if (message?.type === "fatal") {
          this.fatal = true;
          reject(new Error("Fatal error in physics worker!"));
        }
      };
      worker.onerror = (event: ErrorEvent) => {
        this.fatal = true;
        console.error("[PHYSICS] worker error", event.message);
        reject(new Error("Fatal error in physics worker!"));
      };
    });
    return this.initPromise;
  }
}
