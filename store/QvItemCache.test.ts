import { afterEach, describe, expect, it, vi } from "vitest";
import { QvEventEmitter } from "./QvEventEmitter";
import { QvItemCache, type CacheClient } from "./QvItemCache";
import { PackageStore } from "./PackageTools";
import { QvStorage, storageKey } from "./QvStorage";

afterEach(() => vi.restoreAllMocks());

const MB = 1024 * 1024;

function newCache(client: Partial<CacheClient> = {}, quotaMib = 1024) {
  const bus = new QvEventEmitter();
  const changes = vi.fn();
  bus.$on("qv:itemCache:cacheChange", changes);
  const full: CacheClient = { eventBus: bus, getDownloadUrl: (id, lod) => `https://svc/items/${id}${lod === undefined ? "" : `?lod=${lod}`}`, ...client };
  const cache = new QvItemCache(full, quotaMib);
  cache.packageStore = new PackageStore();
  return { bus, cache, changes };
}

function addFile(cache: QvItemCache, id: string, bytes: number, hash = `h-${id}`) {
  cache.packageStore.files.set(id, { blob: new Blob([new Uint8Array(bytes)], { type: "model/gltf-binary" }), hash, itemName: id, itemType: "Mesh", mimeType: "model/gltf-binary" });
}

describe("QvItemCache", () => {
  it("announces readiness", async () => {
    const { cache, bus } = newCache();
    const ready = vi.fn();
    bus.$on("qv:itemCache:cacheReady", ready);
    const waiting = cache.waitUntilReady();
    await cache.init();
    await waiting;
    expect(ready).toHaveBeenCalledTimes(1);
    expect(cache.ready).toBe(true);
  });

  it("serves package files as object URLs, once per hash", async () => {
    const { cache, changes } = newCache();
    addFile(cache, "root/a", 100);
    const progress = vi.fn();
    const e1 = (await cache.addItemToCache("root/a", undefined, "h-root/a", progress))!;
    expect(e1).toMatchObject({ id: "root/a", size: 100, hash: "h-root/a", itemType: "Mesh", mimeType: "model/gltf-binary", url: "https://svc/items/root/a" });
    expect(e1.objectUrl).toMatch(/^blob:/);
    expect(progress.mock.calls).toEqual([[0], [100]]);
    const e2 = await cache.addItemToCache("root/a", undefined, "h-root/a");
    expect(e2).toBe(e1);
    expect(changes).toHaveBeenCalledTimes(1);
    expect(cache.getObjectUrl(e1.url!)).toBe(e1.objectUrl);
    expect(cache.getIdFromUrl(e1.url!)).toBe("root/a");
    expect(new Uint8Array((await cache.getBufferById("root/a"))!).length).toBe(100);
    expect(cache.getSize()).toBe(100);
    expect(cache.getCount()).toBe(1);
  });

  it("keys level-of-detail attachments apart", async () => {
    const downloads: any[] = [];
    const { cache } = newCache({
      downloadItemFile: async (id, lod) => {
        downloads.push([id, lod]);
        return { blob: new Blob(["low"]), hash: "h1" };
      },
    });
    const e = (await cache.addItemToCache("root/m", 2, "h1"))!;
    expect(e.id).toBe("root/m_lod2");
    expect(e.url).toBe("https://svc/items/root/m?lod=2");
    expect(downloads).toEqual([["root/m", 2]]);
  });

  it("reports misses as the empty text", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { cache } = newCache();
    expect(cache.getObjectUrl("https://elsewhere/x")).toBe("");
    expect(console.error).toHaveBeenCalledWith("Could not find URL in cache: https://elsewhere/x");
  });

  it("keeps entries in use beyond the quota and evicts older ones without object URL", async () => {
    const { cache } = newCache({}, 10);
    for (const [id, size] of [["old", 3 * MB], ["older", 2 * MB], ["used", 2 * MB]] as const) {
      addFile(cache, id, size);
      await cache.addItemToCache(id);
    }
    cache.getById("older")!.time = 1;
    cache.getById("old")!.time = 2;
    cache.clearMemory();
    await cache.addItemToCache("used", undefined, "h-used");
    addFile(cache, "big", 12 * MB);
    const big = await cache.addItemToCache("big");
    expect(big?.objectUrl).toBeDefined();
    // Both entries without object URL went, the one in use stays: the quota is exceeded.
    expect(cache.getEntries().map((e) => e.id).sort()).toEqual(["big", "used"]);
    expect(cache.getSize()).toBe(14 * MB);
  });

  it("evicts only as much as needed, oldest first", async () => {
    const { cache } = newCache({}, 10);
    for (const id of ["a", "b", "c"]) {
      addFile(cache, id, 3 * MB);
      await cache.addItemToCache(id);
    }
    ["a", "b", "c"].forEach((id, i) => (cache.getById(id)!.time = i));
    cache.clearMemory();
    cache.checkQuota(2 * MB);
    expect(cache.getEntries().map((e) => e.id)).toEqual(["b", "c"]);
    cache.checkQuota("many" as any);
    expect(cache.getCount()).toBe(2);
  });

  it("gives up after three failed downloads with one fatal error", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const attempts = vi.fn(async () => { throw new Error("offline"); });
    const { cache, bus } = newCache({ downloadItemFile: attempts });
    const fatal = vi.fn();
    bus.$on("qv:client:fatalError", fatal);
    expect(await cache.addItemToCache("root/x")).toBeUndefined();
    expect(attempts).toHaveBeenCalledTimes(3);
    expect(fatal.mock.calls).toEqual([["Failed to download item root/x"]]);
    expect(console.debug).toHaveBeenCalledWith("Failed attempts to download item root/x: 2. Trying again...");
    expect(console.error).toHaveBeenCalledWith("Was not able to load object into cache: root/x");
  });
});

describe("QvStorage", () => {
  it("stores keys with \"_\" for \"/\"", async () => {
    const data = new Map<string, any>();
    const driver = {
      ready: async () => {},
      keys: async () => [...data.keys()],
      setItem: async (k: string, v: any) => (data.set(k, v), v),
      getItem: async (k: string) => data.get(k) ?? null,
      removeItem: async (k: string) => void data.delete(k),
      clear: async () => data.clear(),
    } as any;
    const s = new QvStorage("item_root", "ostrel-engine", 0, 1, driver);
    await s._set("root/abc/def", 5);
    expect(await s._keys()).toEqual(["root_abc_def"]);
    expect(await s._get("root/abc/def")).toBe(5);
    await s._remove("root/abc/def");
    expect(await s._keys()).toEqual([]);
    expect(storageKey("a/b")).toBe("a_b");
    expect(s.size).toBe(1048576);
    expect(QvStorage.databaseNameOfPage()).toBe("ostrel-cache");
    expect(() => new QvStorage("x", "y", 7)).toThrow("Invalid storage type: 7");
  });
});
