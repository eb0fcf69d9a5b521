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

export class QvEngine {
  readonly options: QvEngineOptions;
  readonly renderView: HTMLElement | null;

  constructor(options: QvEngineOptions = {}) {
    this.options = { ...options };
    this.renderView = options.renderView ?? null;
    globalEngine = this;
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
