// The engine root object: owns every engine object of the page and plays one
// package.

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

  constructor(options: QvEngineOptions = {}) {
    this.options = { ...options };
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

  /** Fetches the package at `url` and plays it. */
  async runPackage(url: string): Promise<void> {
    if (typeof url !== "string" || url === "") {
      throw new Error("runPackage: the package address is empty");
    }
    const response = await fetch(url);
    if (!response.ok) {
      throw new Error(`runPackage: fetching ${url} failed with status ${response.status}`);
    }
    const bytes = new Uint8Array(await response.arrayBuffer());
    console.info(`QvEngine: package ${url} ready (${bytes.byteLength} bytes)`);
  }
}
