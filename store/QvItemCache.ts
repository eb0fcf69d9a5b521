// Item file contents as object URLs under a size quota.
import debounce from "lodash/debounce";
import moment from "moment";
import { PackageTools, type PackageStore } from "./PackageTools";
import type { QvEventEmitter } from "./QvEventEmitter";
import { QvStorage } from "./QvStorage";

export interface CacheEntry {
  id: string;
  url?: string;
  time: number;
  objectUrl?: string;
  size: number;
  hash?: string;
  itemType?: string;
  mimeType?: string;
  itemName?: string;
}

export interface Download {
  blob: Blob;
  hash?: string;
  itemType?: string;
  mimeType?: string;
  itemName?: string;
}

/** What the cache needs from its client. */
export interface CacheClient {
  eventBus: QvEventEmitter;
  usePublicApi?: boolean;
  /** Service download address of an item file (a key; the player never fetches it). */
  getDownloadUrl(id: string, lodIndex?: number): string;
  /** Downloads a file from the service; rejects when there is none. */
  downloadItemFile?(id: string, lodIndex: number | undefined, progress?: (percent: number) => void): Promise<Download | null>;
  /** Current hash of an item file on the service. */
  fetchItemHash?(id: string): Promise<string | undefined>;
}

export class QvItemCache {
  qvclient: CacheClient;
  cache = new Map<string, CacheEntry>();
  urlToIdMap = new Map<string, string>();
  size = 0;
  quota: number;
  usePersistentStorage: boolean;
  usePublicApi: boolean;
  ready = false;
  storage: QvStorage;
  packageStore: PackageStore = PackageTools;
  maxDownloadAttempts = 3;
  private blobs = new Map<string, Blob>();
  private readyWaiters: (() => void)[] = [];
  private saveIndexDebounced = debounce(() => void this.saveIndexNow(), 1000);

  constructor(client: CacheClient, sizeMib = 1024, usePersistentStorage = false, storage?: QvStorage) {
    if (!client) throw new Error("QvItemCache needs a client");
    this.qvclient = client;
    this.quota = sizeMib * 1048576;
    this.usePersistentStorage = usePersistentStorage;
    this.usePublicApi = client.usePublicApi ?? true;
    this.storage = storage ?? new QvStorage("items_cache", "items", 0, sizeMib);
  }

  private get bus(): QvEventEmitter {
    return this.qvclient.eventBus;
  }

  async init(): Promise<void> {
    if (this.usePersistentStorage) {
      const start = Date.now();
      try {
        await this.storage.init();
        const index = await this.storage._get("index");
        if (!Array.isArray(index)) throw new Error("missing or malformed index");
        for (const e of index) {
          if (!e || typeof e.id !== "string") throw new Error("malformed index entry");
          const entry: CacheEntry = {
            id: e.id, time: e.time, size: e.size, hash: e.hash, itemType: e.itemType, mimeType: e.mimeType, itemName: e.itemName,
          };
          this.cache.set(e.id, entry);
          this.size += entry.size || 0;
        }
      } catch {
        this.cache.clear();
        this.size = 0;
        await this.storage._clear().catch((e) => console.error(e));
      }
      this.checkQuota(0);
      console.log(`Cache is ready. Time: ${Date.now() - start}ms`);
    }
    this.ready = true;
    this.bus.$emit("qv:itemCache:cacheReady");
    this.bus.$emit("qv:itemCache:cacheChange");
    this.bus.$on("qv:item:rename", this.handleRename, this);
    for (const w of this.readyWaiters.splice(0)) w();
  }

  handleRename(info: { id: string; newName: string }): void {
    const entry = this.cache.get(info?.id);
    if (!entry) return;
    entry.itemName = info.newName;
    this.saveIndex();
    this.bus.$emit("qv:itemCache:cacheChange");
  }

  waitUntilReady(): Promise<void> {
    if (this.ready) return Promise.resolve();
    return new Promise((resolve) => this.readyWaiters.push(resolve));
  }

  static cacheKey(id: string, lodLevel?: number): string {
    return lodLevel !== undefined && lodLevel !== null && lodLevel >= 0 ? `${id}_lod${lodLevel}` : id;
  }

  /** Makes an item's file (or level-of-detail attachment) available; returns its entry or none. */
  async addItemToCache(
    id: string,
    lodLevel?: number,
    hash?: string,
    progress?: (percent: number) => void,
  ): Promise<CacheEntry | undefined> {
    try {
      const key = QvItemCache.cacheKey(id, lodLevel);
      const lodIndex = key === id ? undefined : lodLevel;
      const existing = this.cache.get(key);
      if (existing) {
        if (!hash && !this.usePublicApi && this.qvclient.fetchItemHash) hash = await this.qvclient.fetchItemHash(id);
        if (hash && hash === existing.hash && (existing.objectUrl || (await this.restoreFromStorage(existing)))) {
          existing.url ??= this.qvclient.getDownloadUrl(id, lodIndex);
          this.urlToIdMap.set(existing.url, key);
          return existing;
        }
      }
      progress?.(0);
      const download = await this.download(id, lodIndex, progress);
      if (!download) {
        console.error(`Was not able to load object into cache: ${key}`);
        return undefined;
      }
      progress?.(100);
      const entry: CacheEntry = {
        id: key,
        url: this.qvclient.getDownloadUrl(id, lodIndex),
        time: Date.now(),
        objectUrl: URL.createObjectURL(download.blob),
        size: download.blob.size,
        hash: download.hash ?? hash,
        itemType: download.itemType,
        mimeType: download.mimeType,
        itemName: download.itemName,
      };
      if (existing) this.dropEntry(existing);
      this.checkQuota(entry.size);
      if (this.usePersistentStorage) await this.storage._set(`blob_${key}`, download.blob);
      this.cache.set(key, entry);
      this.blobs.set(key, download.blob);
      this.size += entry.size;
      this.urlToIdMap.set(entry.url!, key);
      this.saveIndex();
      this.bus.$emit("qv:itemCache:cacheChange");
      return entry;
    } catch (e) {
      console.error(e);
      return undefined;
    }
  }

  private async download(id: string, lodIndex: number | undefined, progress?: (p: number) => void): Promise<Download | null> {
    if (lodIndex === undefined) {
      const file = this.packageStore.getFileFromCache(id);
      if (file) return { blob: file.blob, hash: file.hash, itemType: file.itemType, mimeType: file.mimeType, itemName: file.itemName };
    }
    for (let attempt = 1; ; attempt++) {
      try {
        if (!this.qvclient.downloadItemFile) throw new Error(`Item ${id} has no file in the package and no service is available`);
        return await this.qvclient.downloadItemFile(id, lodIndex, progress);
      } catch (e) {
        console.error(e);
        if (attempt >= this.maxDownloadAttempts) {
          this.bus.$emit("qv:client:fatalError", `Failed to download item ${id}`);
          return null;
        }
        console.debug(`Failed attempts to download item ${id}: ${attempt}. Trying again...`);
      }
    }
  }

  private async restoreFromStorage(entry: CacheEntry): Promise<boolean> {
    if (!this.usePersistentStorage) return false;
    try {
      const blob = await this.storage._get(`blob_${entry.id}`, entry.mimeType);
      if (!(blob instanceof Blob)) return false;
      entry.objectUrl = URL.createObjectURL(blob);
      this.blobs.set(entry.id, blob);
      entry.time = Date.now();
      this.saveIndex();
      this.bus.$emit("qv:itemCache:cacheChange");
      return true;
    } catch {
      return false;
    }
  }

  getObjectUrl(url: string): string {
    const id = this.urlToIdMap.get(url);
    if (id === undefined) {
      console.error(`Could not find URL in cache: ${url}`);
      return "";
    }
    const entry = this.getById(id);
    if (!entry || !entry.objectUrl) {
      console.error(`Could not find Id in cache: ${id}`);
      return "";
    }
    return entry.objectUrl;
  }

  getIdFromUrl(url: string): string | undefined {
    return this.urlToIdMap.get(url);
  }

  getById(key: string): CacheEntry | undefined {
    const entry = this.cache.get(key);
    if (entry) entry.time = Date.now();
    return entry;
  }

  async getBlobById(key: string): Promise<Blob | undefined> {
    const entry = this.getById(key);
    if (!entry?.objectUrl) return undefined;
    return this.blobs.get(key) ?? (await (await fetch(entry.objectUrl)).blob());
  }

  async getBufferById(key: string): Promise<ArrayBuffer | undefined> {
    return (await this.getBlobById(key))?.arrayBuffer();
  }

  findObject(key: string): CacheEntry | undefined {
    return this.cache.get(key);
  }

  getEntries(): CacheEntry[] {
    return [...this.cache.values()];
  }

  getCount(): number {
    return this.cache.size;
  }

  getSize(): number {
    return this.size;
  }

  getQuota(): number {
    return this.quota;
  }

  setQuota(bytes: number): void {
    this.quota = bytes;
    this.checkQuota(0);
  }

  /** Evicts entries without object URL, oldest first, until `n` more bytes fit. */
  checkQuota(n: number): void {
    let extra = Math.trunc(Number(n));
    if (!Number.isFinite(extra)) extra = 0;
    if (this.size + extra <= this.quota) return;
    const candidates = this.getEntries()
      .filter((e) => !e.objectUrl)
      .sort((a, b) => a.time - b.time);
    for (const e of candidates) {
      if (this.size + extra <= this.quota) break;
      this.removeObjectFromCache(e.id);
    }
  }

  private dropEntry(entry: CacheEntry): void {
    if (entry.objectUrl) URL.revokeObjectURL(entry.objectUrl);
    this.cache.delete(entry.id);
    this.blobs.delete(entry.id);
    if (entry.url && this.urlToIdMap.get(entry.url) === entry.id) this.urlToIdMap.delete(entry.url);
    this.size -= entry.size || 0;
  }

  removeObjectFromCache(key: string): void {
    const entry = this.cache.get(key);
    if (!entry) return;
    this.dropEntry(entry);
    if (this.usePersistentStorage) {
      this.storage._remove(`blob_${key}`).catch((e) => console.error(e));
      this.saveIndex();
    }
  }

  clear(): void {
    for (const e of this.cache.values()) if (e.objectUrl) URL.revokeObjectURL(e.objectUrl);
    this.cache.clear();
    this.blobs.clear();
    this.urlToIdMap.clear();
    this.size = 0;
    this.bus.$emit("qv:itemCache:cacheChange");
    if (this.usePersistentStorage) this.storage._clear().catch((e) => console.error(e));
  }

  clearMemory(): void {
    for (const e of this.cache.values()) {
      if (e.objectUrl) URL.revokeObjectURL(e.objectUrl);
      e.objectUrl = undefined;
    }
    this.blobs.clear();
    this.bus.$emit("qv:itemCache:cacheChange");
  }

  private saveIndex(): void {
    if (this.usePersistentStorage) this.saveIndexDebounced();
  }

  private async saveIndexNow(): Promise<void> {
    try {
      const index = this.getEntries().map((e) => ({
        id: e.id, time: e.time, size: e.size, hash: e.hash, itemType: e.itemType, mimeType: e.mimeType, itemName: e.itemName,
      }));
      await this.storage._set("index", index);
      console.log("Cache index saved.");
    } catch (e) {
      console.log(`Error saving cache index: ${e}`);
    }
  }

  /** Time of last use as text (cache browser). */
  static formatTime(entry: CacheEntry): string {
    return moment(entry.time).format("YYYY-MM-DD HH:mm:ss");
  }
}
