// The item repository: mounts the project package, prepares records, loads
// the active item with its link tree and finds further items by id or path.
import { LoaderException, RuntimeException } from "./exceptions";
import { copyJson, PackageTools, parsePackage, type ItemRecord, type PackageStore, type ParseOptions } from "./PackageTools";
import type { QvEventEmitter } from "./QvEventEmitter";
import { QvUndoManager } from "./QvUndoManager";
import { markPackageContent, prepareItem, type PrepareContext } from "./prepare";

export interface Progress {
  phase: string;
  percent: number;
  bytesTotal: number;
  bytesLoaded: number;
}
export type ProgressCallback = (p: Progress) => void;

export interface RepoClient {
  eventBus: QvEventEmitter;
  usePublicApi?: boolean;
  featureEnabled?(name: any): boolean;
}

export const PackageWrapperId = "root";

export class QvItemRepo implements PrepareContext {
  qvclient: RepoClient;
  activeItem: ItemRecord | null = null;
  editedItem: ItemRecord | null = null;
  rootItemId: string | undefined = undefined;
  loadedItems = new Map<string, Map<string, ItemRecord>>();
  additionalLoadedItems = new Map<string, ItemRecord | Promise<ItemRecord>>();
  resolvedPaths = new Map<string, string>();
  mountedPackage: ItemRecord | null = null;
  usePublicApi: boolean;
  undoManager: QvUndoManager;
  selectedSgItems: unknown[] = [];
  jail: unknown = null;
  packageStore: PackageStore = PackageTools;
  parseOptions: ParseOptions = {};
  /** While above 0, writes do not mark records dirty. */
  dirtySuppressed = 0;
  readonly itemRepo = this;

  constructor(client: RepoClient) {
    if (!client) throw new Error("QvItemRepo needs a client");
    this.qvclient = client;
    this.usePublicApi = client.usePublicApi ?? true;
    this.undoManager = new QvUndoManager({ allInstances: () => this.allInstances(), tracker: this });
    this.bus.$on("qv:item:rename", this.handleRename, this);
  }

  get bus(): QvEventEmitter {
    return this.qvclient.eventBus;
  }

  // --- preparation context ---

  registerInstance(record: ItemRecord): void {
    let instances = this.loadedItems.get(record._id);
    if (!instances) this.loadedItems.set(record._id, (instances = new Map()));
    instances.set(record.instanceId, record);
  }

  suspendUndo(): void {
    this.undoManager.suspend();
  }

  resumeUndo(): void {
    this.undoManager.resume();
  }

  featureEnabled(name: any): boolean {
    return !!this.qvclient.featureEnabled?.(name);
  }

  *allInstances(): Iterable<ItemRecord> {
    for (const instances of this.loadedItems.values()) yield* instances.values();
  }

  prepareItem(record: ItemRecord): ItemRecord {
    return prepareItem(record, this);
  }

  getUndoManager(): QvUndoManager {
    return this.undoManager;
  }

  // --- mounting ---

  /** Fetches, parses and mounts the project package; returns the wrapper's id. */
  async loadPackage(url: string): Promise<string> {
    const response = await fetch(url);
    if (!response.ok) throw new LoaderException(`Could not fetch package ${url}: HTTP ${response.status} ${response.statusText}`);
    return this.mountPackage(await response.arrayBuffer());
  }

  /** Parses and mounts package bytes already at hand (the rest of `loadPackage`). */
  async mountPackage(blob: Blob | ArrayBuffer | Uint8Array): Promise<string> {
    const wrapper: ItemRecord = {
      _id: PackageWrapperId,
      name: "Root package",
      type: "Package",
      links: [],
      attributes: {},
      fields: [],
    };
    const parsed = await parsePackage(blob, PackageWrapperId, this.parseOptions);
    // The store gets its own copy of the records; file bytes are shared.
    this.packageStore.removePackage(PackageWrapperId);
    this.packageStore.addPackageToCache(PackageWrapperId, {
      ...parsed,
      rootItem: copyJson(parsed.rootItem),
      metadata: copyJson(parsed.metadata),
      folders: copyJson(parsed.folders),
    });
    this.resolvedPaths.clear();
    for (const [id, record] of Object.entries(parsed.metadata)) {
      const pending = Promise.resolve().then(() => {
        const prepared = this.prepareItem(record);
        if (this.additionalLoadedItems.get(id) === pending) this.additionalLoadedItems.set(id, prepared);
        return prepared;
      });
      pending.catch((e) => console.error(e));
      this.additionalLoadedItems.set(id, pending);
    }
    wrapper.packageContent = parsed.rootItem;
    wrapper.packageType = parsed.rootItem.type;
    this.mountedPackage = wrapper;
    return PackageWrapperId;
  }

  // --- loading ---

  async loadItemRecursive(
    id: string,
    additional = false,
    noPrepare = false,
    _unused?: unknown,
    progress?: ProgressCallback,
  ): Promise<ItemRecord> {
    const report = (phase: string, percent: number) => progress?.({ phase, percent, bytesTotal: 0, bytesLoaded: 0 });
    try {
      report("Fetching metadata", 1);
      let record: ItemRecord;
      if (this.mountedPackage && id === this.mountedPackage._id) record = this.mountedPackage;
      else record = await this.loadItemFromService(id);
      this.completeTree(record);
      report("Preparing data", 100);
      if (!noPrepare) record = this.prepareTree(record);
      if (!additional) {
        this.rootItemId = record._id;
        this.activeItem = record;
        this.editedItem = record;
        this.bus.$emit("qv:itemRepo:itemLoaded");
      }
      return record;
    } catch (e) {
      console.error((e as Error)?.message ?? String(e));
      throw new LoaderException(`ItemRepo: Unable to load item ${id}`, { cause: e });
    }
  }

  /** Items outside the package come from the authoring service, which the player has not. */
  protected async loadItemFromService(id: string): Promise<ItemRecord> {
    throw new RuntimeException(`Item ${id} is not in the mounted package and no service is available`);
  }

  private completeTree(top: ItemRecord): void {
    const stack = [top];
    const seen = new Set<ItemRecord>();
    while (stack.length > 0) {
      const record = stack.pop()!;
      if (seen.has(record)) continue;
      seen.add(record);
      if (record.type === "Package") {
        const stored = this.packageStore.getItemFromCache(record._id);
        if (!stored) throw new RuntimeException(`Package ${record._id} is not mounted and no service is available`);
        record.packageContent = copyJson(stored);
        continue;
      }
      for (const link of record.links ?? []) {
        if (link.item) stack.push(link.item);
        else if (!link.stopRecursion) console.error("Missing link item found in item", record);
      }
    }
  }

  /** Prepares a link tree bottom-up: targets first, then the record. */
  private prepareTree(record: ItemRecord): ItemRecord {
    const done = new Set<ItemRecord>();
    const visit = (r: ItemRecord): ItemRecord => {
      if (done.has(r)) return r;
      done.add(r);
      if (r.packageContent) r.packageContent = visit(r.packageContent);
      for (const link of r.links ?? []) if (link.item) link.item = visit(link.item);
      const prepared = this.prepareItem(r);
      // A wrapper prepared before gets its new content marked as well.
      if (prepared.packageContent) markPackageContent(prepared);
      return prepared;
    };
    return visit(record);
  }

  // --- lookups ---

  findLoadedItem(id: string): ItemRecord | Promise<ItemRecord> | undefined {
    const instances = this.loadedItems.get(id);
    if (instances && instances.size > 0) return instances.values().next().value;
    return this.additionalLoadedItems.get(id);
  }

  async loadAdditionalItem(id: string): Promise<ItemRecord> {
    try {
      const entry = this.additionalLoadedItems.get(id);
      if (entry) return await entry;
      const pending = this.loadItemFromService(id).then((r) => this.prepareItem(r));
      this.additionalLoadedItems.set(id, pending);
      try {
        return await pending;
      } catch (e) {
        if (this.additionalLoadedItems.get(id) === pending) this.additionalLoadedItems.delete(id);
        throw e;
      }
    } catch (e) {
      console.error((e as Error)?.message ?? String(e));
      throw new LoaderException("ItemRepo: Unable to load additional item!", { cause: e });
    }
  }

  async loadAdditionalItemRecursive(id: string, _additional = true, noPrepare = false, path = new Set<string>()): Promise<ItemRecord> {
    const record = await this.loadAdditionalItem(id);
    path.add(id);
    try {
      for (const link of record.links ?? []) {
        if (link.item || link.stopRecursion || path.has(link.to)) continue;
        try {
          link.item = await this.loadAdditionalItemRecursive(link.to, true, noPrepare, path);
          if (!noPrepare) fillLinkField(record, link.usage, link.item);
        } catch (e) {
          console.error(e);
        }
      }
    } finally {
      path.delete(id);
    }
    return record;
  }

  /** The id of the item at `path` relative to the folder of `baseId` (default the active item). */
  resolveRelativePath(path: string, baseId?: string): string {
    const base = baseId ?? this.rootItemId ?? "";
    const cacheKey = `${base}#${path}`;
    const known = this.resolvedPaths.get(cacheKey);
    if (known) return known;
    const baseRecord = this.packageStore.getItemFromCache(base);
    if (!baseRecord) throw new RuntimeException(`Could not resolve path ${path} for item ${base}: the item is not in the package`);
    const parts = String(path).replace(/^\//, "").split("/");
    const name = parts.pop()!;
    let folderId: string = baseRecord.folder?._id;
    for (const step of parts) {
      if (step === "..") {
        const folder = this.packageStore.getFolder(folderId);
        if (!folder || !this.packageStore.getFolder(folder.parent)) {
          throw new RuntimeException(`Could not resolve path ${path} for item ${base}: no parent folder above ${folderId}`);
        }
        folderId = folder.parent;
      } else {
        const folder = this.packageStore.findFolder(step, folderId);
        if (!folder) throw new RuntimeException(`Could not resolve path ${path} for item ${base}: no folder "${step}"`);
        folderId = folder._id;
      }
    }
    const item = this.packageStore.findItem(name, folderId);
    if (!item) throw new RuntimeException(`Could not resolve path ${path} for item ${base}: no item "${name}"`);
    this.resolvedPaths.set(cacheKey, item._id);
    return item._id;
  }

  async loadAdditionalItemByRelativePath(baseId: string | undefined, path: string): Promise<ItemRecord> {
    return this.loadAdditionalItem(this.resolveRelativePath(path, baseId));
  }

  async traverseItems(func: (record: ItemRecord) => unknown, start?: ItemRecord | null): Promise<void> {
    const first = start ?? this.activeItem;
    if (!first) return;
    const seen = new Set<string>();
    const visit = async (record: ItemRecord) => {
      if (seen.has(record._id)) return;
      seen.add(record._id);
      await func(record);
      if (record.packageContent) await visit(record.packageContent);
      for (const link of record.links ?? []) {
        let target = link.item;
        if (!target) {
          if (seen.has(link.to)) continue;
          try {
            target = await this.loadAdditionalItem(link.to);
          } catch {
            console.warn(`Could not load additional item ${link.to} so cannot traverse it. Probably dead link!`);
            continue;
          }
        }
        await visit(target);
      }
    };
    await visit(first);
  }

  handleRename(info: { id: string; newName: string }): void {
    for (const record of this.loadedItems.get(info?.id)?.values() ?? []) record.name = info.newName;
  }

  // --- package files ---

  createPackageItemUrl(id: string): string | undefined {
    const file = this.packageStore.getFileFromCache(id);
    return file ? URL.createObjectURL(file.blob) : undefined;
  }

  revokePackageItemUrl(url: string): void {
    URL.revokeObjectURL(url);
  }
}

/** Gives a top-level Link field without value the target found later. */
function fillLinkField(record: ItemRecord, usage: string, target: ItemRecord): void {
  const field = (record.fieldInstances ?? []).find((f: any) => f.type === "Link" && f.name === usage);
  if (field && field.internalValue === undefined) field.internalValue = target;
}
