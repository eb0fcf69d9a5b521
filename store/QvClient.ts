// The client object: owner of the event bus, item repository and item cache.
import { eventBus, QvEventEmitter } from "./QvEventEmitter";
import { QvItemCache } from "./QvItemCache";
import { QvItemRepo } from "./QvItemRepo";

export interface QvClientOptions {
  apiToken?: string;
  accessToken?: string;
  apiUrl?: string;
  /** Item cache size in MiB. */
  storageSize?: number;
  usePersistentStorage?: boolean;
  debugMode?: boolean;
  profiler?: unknown;
}

export const DefaultApiUrl = "https://api.vantor.invalid/v1";

export class QvClient extends QvEventEmitter {
  eventBus: QvEventEmitter = eventBus;
  apiUrl: string;
  apiToken?: string;
  accessToken?: string;
  usePublicApi: boolean;
  profiler: unknown;
  itemRepo: QvItemRepo;
  cache: QvItemCache;
  private cacheInit: Promise<void>;

  constructor(options: QvClientOptions = {}) {
    super();
    this.apiUrl = options.apiUrl ?? DefaultApiUrl;
    this.apiToken = options.apiToken;
    this.accessToken = options.accessToken;
    this.usePublicApi = !options.apiToken && !options.accessToken;
    this.profiler = options.profiler;
    this.setDebugMode(!!options.debugMode);
    this.itemRepo = new QvItemRepo(this);
    this.cache = new QvItemCache(this, options.storageSize ?? 1024, !!options.usePersistentStorage);
    this.cacheInit = this.cache.init().catch((e) => console.error(e));
  }

  override setDebugMode(flag: boolean): void {
    super.setDebugMode(flag);
    this.eventBus.setDebugMode(flag);
  }

  setApiUrl(url: string | undefined): void {
    if (url) this.apiUrl = url.replace(/\/+$/, "");
  }

  /** The service download address of an item file: a key for the loaders, never fetched by the player. */
  getDownloadUrl(id: string, lodIndex?: number): string {
    const base = `${this.apiUrl}/items/${encodeURIComponent(id)}/file`;
    return lodIndex === undefined ? base : `${base}?lod=${lodIndex}`;
  }

  featureEnabled(_name: unknown): boolean {
    return false;
  }

  waitUntilReady(): Promise<void> {
    return this.cacheInit;
  }
}
