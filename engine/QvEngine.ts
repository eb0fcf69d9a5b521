// The engine root object: owns every engine object of the page and plays one
// package.
import { LodModeLowestThenHighest } from "../store/constants";
import { QvClient } from "../store/QvClient";
import type { QvEventEmitter } from "../store/QvEventEmitter";
import type { QvItemCache } from "../store/QvItemCache";
import type { QvItemRepo } from "../store/QvItemRepo";
import type { QvUndoManager } from "../store/QvUndoManager";
import { QvPhysics, QvPhysicsDebugModeOff } from "../physics/QvPhysics";
import { QvScriptEngine } from "../scripting/QvScriptEngine";

export interface QvEngineOptions {
  renderView?: HTMLElement | null;
  antialias?: boolean;
  [option: string]: unknown;
}

let globalEngine: QvEngine | null = null;

/** The engine the page created last, or null. */
export function getGlobalEngine(): QvEngine | null {
  return globalEngine;
}

/** Colour of the render view before the first frame. */
const ClearColor = [0.106, 0.122, 0.153, 1] as const;

export class QvEngine {
  readonly options: QvEngineOptions;
  readonly renderView: HTMLElement | null;
  readonly canvas: HTMLCanvasElement | null = null;
  /** The client: event bus, item repository and item cache. */
  qvclient: QvClient;
  eventBus: QvEventEmitter;
  itemRepo: QvItemRepo;
  cache: QvItemCache;
  undoManager: QvUndoManager;
  defaultLodMode: number;
  physics: QvPhysics;
  scriptEngine: QvScriptEngine;
  /** `init()` has run. */
  initialized = false;
  private initPromise: Promise<void> | null = null;

  constructor(options: QvEngineOptions = {}) {
    if (globalEngine) console.warn("There is already a global engine set, so we're apparently creating multiple engines!");
    this.options = { ...options };
    this.qvclient =
      options.qvclient instanceof QvClient
        ? options.qvclient
        : new QvClient({
            apiToken: options.apiToken as string | undefined,
            accessToken: options.accessToken as string | undefined,
            apiUrl: options.apiUrl as string | undefined,
          });
    this.eventBus = this.qvclient.eventBus;
    this.cache = this.qvclient.cache;
    this.itemRepo = this.qvclient.itemRepo;
    this.undoManager = this.itemRepo.getUndoManager();
    this.defaultLodMode = typeof options.defaultLodMode === "number" ? options.defaultLodMode : LodModeLowestThenHighest;
    this.physics = new QvPhysics(typeof options.physicsDebugMode === "number" ? options.physicsDebugMode : QvPhysicsDebugModeOff);
    this.scriptEngine = new QvScriptEngine();
    this.renderView = options.renderView ?? null;
    if (this.renderView && typeof document !== "undefined") {
      this.canvas = document.createElement("canvas");
      this.canvas.style.width = "100%";
      this.canvas.style.height = "100%";
      this.canvas.style.display = "block";
      this.canvas.tabIndex = 0;
      this.renderView.appendChild(this.canvas);
      this.clearView();
    }
    globalEngine = this;
  }

  /** Fills the render view with the clear colour through WebGL 2. */
  private clearView(): void {
    const canvas = this.canvas;
    if (!canvas) return;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.floor(canvas.clientWidth * ratio));
    canvas.height = Math.max(1, Math.floor(canvas.clientHeight * ratio));
    const gl = canvas.getContext("webgl2", { antialias: this.options.antialias === true });
    if (!gl) {
      console.error("QvEngine: WebGL 2 is not available");
      return;
    }
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.clearColor(...ClearColor);
    gl.clear(gl.COLOR_BUFFER_BIT);
  }

  /** Starts the subsystems that load in the background; a second call returns at once. */
  init(): Promise<void> {
    if (this.initPromise) return this.initPromise;
    this.initialized = true;
    const physics = this.physics.init().then(() => console.log("Physics ready"));
    const scripting = this.scriptEngine.init().then(
      () => console.log("Script engine ready"),
      (error) => console.error("Error initializing script engine", error),
    );
    // Physics failing rejects; the script engine's failure is only logged.
    this.initPromise = Promise.allSettled([physics, scripting]).then(() => physics);
    return this.initPromise;
  }

  /** Asks the item repository to fetch and mount the package; returns the package item's id. */
  async loadPackage(url: string): Promise<string> {
    return this.itemRepo.loadPackage(url);
  }

  /** Mounts the package at `url`, loads its root item and plays it. */
  async runPackage(url: string): Promise<void> {
    if (typeof url !== "string" || url === "") {
      throw new Error("Please submit a valid package URL.");
    }
    await this.init();
    const id = await this.loadPackage(url);
    const root = await this.itemRepo.loadItemRecursive(id);
    console.info(`QvEngine: package ${url} ready (${root.packageType ?? root.type} ${root.packageContent?.name ?? root.name})`);
  }
}
