// Base class of every live item object, and the live view of one list entry.
import { Color, SRGBColorSpace, Vector3 } from "three";
import {
  ItemStateAlive,
  ItemStateCreated,
  ItemStateFinished,
  ItemStateNone,
  LodModeLowestThenHighest,
  LodModeOnlyHighestLod,
  QvLoadingState,
} from "./constants";
import { QvField, type QvBlock } from "./fields";
import { trackItemField, type PrepareContext } from "./prepare";
import { eventBus, QvEventEmitter, type Listener } from "./QvEventEmitter";
import type { QvItemCache } from "./QvItemCache";
import { sameValue } from "./tracking";
import { newId } from "./ids";

type Rec = Record<string, any>;

export type UpdateListener = (field: string, value: any, type?: string) => void;

/** What items need from the engine root. */
export interface ItemEngine {
  eventBus?: QvEventEmitter;
  defaultLodMode?: number;
  cache?: QvItemCache | null;
  itemRepo?: PrepareContext | null;
  loadingManager?: any;
  qvclient?: { getDownloadUrl?(id: string, lodIndex?: number): string } | null;
  addUpdateListener?(id: string, func: UpdateListener): string;
  removeUpdateListener?(key: string): void;
}

export interface LodLevel {
  type: "item" | "attachment";
  index: number;
  hash?: string;
}

export interface StateInfo {
  item: any;
  ownState: number;
  children: StateInfo[];
  state: number;
}

export class Item extends QvEventEmitter {
  instanceId = newId();
  item: Rec;
  fieldInstances: any[];
  links: Rec[];
  engine: ItemEngine | null;
  cache: QvItemCache | null | undefined;
  renderer: any;
  updateListeners: Record<string, string | undefined> = {};
  lodLevels: LodLevel[];
  activeLodLevel: number;
  lodMode: number;
  private _state = ItemStateNone;

  /** Optional in subclasses: a field of the item changed. */
  updateEvent?(field: string, value: any, type?: string): void;

  constructor(record: Rec, engine: ItemEngine | null, renderer?: any, lodMode?: number) {
    super();
    if (!record || !record._id || !record.fieldInstances || !record.links) throw "Item is null or incomplete!";
    if (!Array.isArray(record.fieldInstances)) throw "Items fieldInstances property is not an array!";
    if (!Array.isArray(record.links)) throw "Items links property is not an array!";
    this.item = record;
    this.fieldInstances = record.fieldInstances;
    this.links = record.links;
    this.engine = engine;
    this.cache = engine?.cache;
    this.renderer = renderer;
    if (renderer && !renderer.rootItem) renderer.rootItem = this;
    this.lodLevels = this.getLodAttachments();
    this.lodMode = lodMode ? lodMode : (engine?.defaultLodMode ?? LodModeLowestThenHighest);
    this.activeLodLevel = this.lodMode === LodModeOnlyHighestLod ? Math.max(this.lodLevels.length - 1, 0) : 0;
    if (engine?.addUpdateListener) {
      this.updateListeners.item = engine.addUpdateListener(record._id, (field, value, type) => {
        if (typeof this.updateEvent !== "function") return;
        try {
          this.updateEvent(field, value, type);
        } catch (e) {
          console.error("Error in Item.updateEvent(): ", this.getId(), e);
        }
      });
    }
  }

  get bus(): QvEventEmitter {
    return this.engine?.eventBus ?? eventBus;
  }

  get state(): number {
    return this._state;
  }

  set state(value: number) {
    this._state = value;
    this.bus.$emit("qv:item:stateChanged", { item: this });
  }

  // --- overridable ---

  destroy(_noDispose?: boolean, _withChildren?: boolean): void {}
  getType(): string {
    return "Item";
  }
  isFileContentModified(): boolean {
    return false;
  }
  saveFileContent(): void {}
  play(): void | Promise<void> {}
  stop(): void | Promise<void> {}
  load(): void | Promise<void> {}
  getBoundingBox(): any {
    return undefined;
  }
  _enumerateChildren(): any[] {
    return [];
  }
  getGpuMemUsage(_lodLevel?: number): number {
    return 0;
  }
  isReadyForUse(): boolean {
    return true;
  }
  increaseLodLevel(): number | Promise<number> {
    return 0;
  }
  getNextLodLevelGpuMemUsage(): number {
    return 0;
  }
  setFieldInstanceDefaults(): void {}
  setLinkValue(_name: string, _value: any): void {}

  // --- record access ---

  getId(): string {
    return this.item?._id ?? "<unknownId>";
  }

  getItem(): Rec {
    return this.item;
  }

  getName(): string {
    return this.item?.name;
  }

  isDirty(): boolean {
    return !!this.item?.isDirty;
  }

  setDirty(value: boolean): void {
    if (!this.item) return;
    this.item.isDirty = value;
    if (value) this.bus.$emit("qv:itemRepo:itemBecameDirty", this.getId());
  }

  getField(name: string): any {
    return this.fieldInstances.find((f) => f?.name === name);
  }

  getFieldValue(name: string, record?: Rec): any {
    const fields = record ? (record.fieldInstances ?? []) : this.fieldInstances;
    return fields.find((f: any) => f?.name === name)?.value;
  }

  getFieldValueVec3(name: string, record?: Rec): Vector3 {
    const v = this.getFieldValue(name, record) ?? {};
    return new Vector3(Number(v.x ?? 0), Number(v.y ?? 0), Number(v.z ?? 0));
  }

  getFieldList(name: string): QvBlock[] {
    return this.getField(name)?.blocks ?? [];
  }

  getPropValue(name: string, record?: Rec): any {
    return (record ?? this.item)?.properties?.[name];
  }

  private createField(name: string, value: any): any {
    const def = (this.item.fields ?? []).find((d: Rec) => (d.name ?? d.usageAs) === name);
    let field: any;
    if (def) {
      const f = new QvField(name, def.type, def);
      f.ownerItem = this.item;
      f.item = this.item;
      f.internalValue = value;
      field = this.engine?.itemRepo ? trackItemField(f, this.item, this.engine.itemRepo) : f;
    } else {
      field = { name, value };
    }
    this.fieldInstances.push(field);
    return field;
  }

  setFieldValue(name: string, value: any): void {
    const field = this.getField(name);
    if (field) field.value = value;
    else this.createField(name, value);
  }

  setFieldValueDefault(name: string, value: any): void {
    if (!this.getField(name)) this.createField(name, value);
  }

  setFieldAndLinkValues(values: Rec): void {
    for (const [key, value] of Object.entries(values)) {
      const field = this.getField(key);
      if (field) {
        field.value = value;
        continue;
      }
      const link = this.getLink(key);
      if (link) {
        link.item = value;
        link.to = value?._id;
      } else {
        console.warn(`Link or field not found: ${key}`);
      }
    }
  }

  // --- links ---

  getLink(usage: string): Rec | undefined {
    return this.links.find((l) => l.usage === usage);
  }

  getLinkItemId(usage: string): string | undefined {
    return this.getLink(usage)?.to;
  }

  getLinkItem(usage: string): any {
    return this.getLink(usage)?.item;
  }

  getOrCreateLink(usage: string, defaultItem?: Rec): Rec {
    let link = this.getLink(usage);
    if (!link) {
      link = { usage, to: defaultItem?._id, item: defaultItem };
      this.links.push(link);
    }
    return link;
  }

  setLinkItem(usage: string, itemObject: any): void {
    const link = this.getOrCreateLink(usage);
    link.item = itemObject;
    link.to = itemObject?._id;
  }

  setLinkItemDefault(usage: string, itemObject: any): void {
    if (!this.getLink(usage)) this.getOrCreateLink(usage, itemObject);
  }

  _getChildOrLinkItem(name: string, usage: string): any {
    const own = (this as any)[name];
    if (own !== undefined && own !== null) return own;
    return this.getLinkItemId(usage);
  }

  // --- listening ---

  listenUpdates(fieldName: string, func?: (value: any) => void): string | undefined {
    if (!func) return undefined;
    return this.engine?.addUpdateListener?.(this.getId(), (field, value) => {
      if (field !== fieldName) return;
      try {
        func(value);
      } catch (e) {
        console.error("Error in Item.listenUpdates(): ", e);
      }
    });
  }

  listenItemUpdates(itemId: string, fieldName: string, func: (value: any) => void, name?: string): string | undefined {
    const key = this.engine?.addUpdateListener?.(itemId, (field, value) => {
      if (field !== fieldName) return;
      try {
        func(value);
      } catch (e) {
        console.error("Error in Item.listenItemUpdates(): ", e);
      }
    });
    if (name) this.updateListeners[name] = key;
    return key;
  }

  removeItemUpdateListener(name: string): void {
    const key = this.updateListeners[name];
    if (key === undefined) return;
    this.engine?.removeUpdateListener?.(key);
    delete this.updateListeners[name];
  }

  listenReferenceUpdates(itemId: string | (() => void), func?: () => void): Listener {
    let id: string;
    let callback: () => void;
    if (typeof itemId === "function") {
      id = this.getId();
      callback = itemId;
    } else {
      id = itemId;
      callback = func!;
    }
    const listener = (announced: string) => {
      if (announced === id) callback();
    };
    this.bus.$on("qv:item:referencesUpdated", listener);
    return listener;
  }

  stopListenReferenceUpdates(listener: Listener): void {
    this.bus.$off("qv:item:referencesUpdated", listener);
  }

  updateReferences(): void {
    this.bus.$emit("qv:item:referencesUpdated", this.getId());
  }

  // --- loading ---

  /** The level-of-detail list: lowest detail (highest attachment index) first, the item's own file last. */
  getLodAttachments(): LodLevel[] {
    if (!this.item?.filesize) return [];
    const levels: LodLevel[] = [{ type: "item", index: -1, hash: this.item.hash }];
    for (const a of this.item.attachments ?? []) {
      if (a?.name === "lod" && a.queryParam !== undefined && a.queryParam !== null && a.hash) {
        levels.push({ type: "attachment", index: Number(a.queryParam), hash: a.hash });
      }
    }
    return levels.sort((a, b) => b.index - a.index);
  }

  hasMoreLodLevels(): boolean {
    return this.activeLodLevel < this.lodLevels.length - 1;
  }

  async preloadAndReturnUrl(
    itemId?: string,
    noLoadingManagerUpdate?: boolean,
    lodLevelIndex?: number,
    loadingManagerItemId?: string,
  ): Promise<string | undefined> {
    if (!this.item?.filesize) return undefined;
    const id = itemId ?? this.getId();
    const lmId = loadingManagerItemId ?? id;
    if (!this.cache) return this.engine?.qvclient?.getDownloadUrl?.(id);
    const level = this.lodLevels[lodLevelIndex ? lodLevelIndex : this.activeLodLevel] ?? this.lodLevels[this.lodLevels.length - 1];
    const attachment = level?.type === "attachment" ? level.index : undefined;
    const progress = (percent: number) => {
      if (noLoadingManagerUpdate) return;
      if (percent >= 100) this._loadingManagerProgress(lmId, QvLoadingState.LOADED, 100);
      else this._loadingManagerProgress(lmId, QvLoadingState.LOADING, percent);
    };
    const entry = await this.cache.addItemToCache(id, attachment, level?.hash, progress);
    return entry?.objectUrl;
  }

  async getDownloadUrl(id?: string): Promise<string | undefined> {
    const target = id ?? this.getId();
    await this.cache?.addItemToCache(target);
    return this.engine?.qvclient?.getDownloadUrl?.(target);
  }

  _loadingManagerProgress(id: string, state: number, progress?: number): void {
    this.engine?.loadingManager?.setProgress?.(id, state, progress);
  }

  _loadingManagerImport(id: string, url: string): void {
    const lm = this.engine?.loadingManager;
    if (!lm) return;
    lm.setUrl?.(id, url);
    lm.setProgress?.(id, QvLoadingState.IMPORTING);
  }

  _loadingManagerUpdateInfo(id: string): void {
    this.engine?.loadingManager?.updateInfo?.(id);
  }

  _loadingManagerReady(id: string): void {
    this.engine?.loadingManager?.setObjectReady?.(id);
  }

  _loadingManagerDiscard(id: string): void {
    this.engine?.loadingManager?.discard?.(id);
  }

  markFinished(): void {
    this.state = ItemStateFinished;
  }

  /** The item's state combined with its children's. */
  getState(info?: StateInfo[]): number {
    const own = this.state;
    const entry: StateInfo | undefined = info ? { item: this, ownState: own, children: [], state: own } : undefined;
    let children = ItemStateFinished;
    for (const child of this._enumerateChildren()) {
      let s = ItemStateFinished;
      if (child && typeof child === "object") {
        if (typeof child.getState === "function") {
          s = child.getState(entry?.children);
        } else if (child.load === true) {
          s = ItemStateNone;
          entry?.children.push({
            item: { _id: child._id, name: child._id, type: "Unknown" },
            ownState: ItemStateNone,
            children: [],
            state: ItemStateNone,
          });
        }
      }
      if (s < children) children = s;
    }
    let state = own;
    if (own === ItemStateAlive) state = children >= ItemStateAlive ? ItemStateAlive : ItemStateCreated;
    else if (own === ItemStateFinished) {
      state = children === ItemStateFinished ? ItemStateFinished : children === ItemStateAlive ? ItemStateAlive : ItemStateCreated;
    }
    if (entry) {
      entry.state = state;
      info!.push(entry);
    }
    return state;
  }

  // --- colours ---

  toColorObjRgb(color: Rec | null | undefined): Color | undefined {
    if (!color) return undefined;
    return new Color().setRGB(Number(color.r) / 255, Number(color.g) / 255, Number(color.b) / 255, SRGBColorSpace);
  }

  toColorObjRgba(color: Rec | null | undefined, defaultColor?: any): Color | undefined {
    if (color) return this.toColorObjRgb(color);
    if (defaultColor === undefined || defaultColor === null) return undefined;
    if (typeof defaultColor === "object" && "r" in defaultColor && !(defaultColor instanceof Color)) {
      return this.toColorObjRgb(defaultColor);
    }
    return new Color(defaultColor);
  }
}

export class ListEntry extends QvEventEmitter {
  item: Item;
  block: QvBlock;
  engine: ItemEngine;
  updateListeners: { block?: string } = {};

  constructor(item: Item, block: QvBlock, engine: ItemEngine) {
    super();
    if (!item) throw "ListEntry: item is not defined.";
    if (!block) throw "ListEntry: block is not defined.";
    if (!engine) throw "ListEntry: engine is not defined.";
    this.item = item;
    this.block = block;
    this.engine = engine;
    this.updateListeners.block = engine.addUpdateListener?.(block.id, (field, value) => {
      this.$emit("qv:listentry:update", this, field, value);
    });
  }

  getId(): string {
    return this.block.id;
  }

  getField(name: string): any {
    return this.block.fields.find((f) => f.name === name);
  }

  getFieldValue(name: string): any {
    return this.getField(name)?.value;
  }

  setFieldValue(name: string, value: any): void {
    const field = this.getField(name);
    if (!field) return;
    if (!sameValue(field.value, value)) field.value = value;
  }

  destroy(): void {
    if (this.updateListeners.block !== undefined) this.engine.removeUpdateListener?.(this.updateListeners.block);
    this.updateListeners.block = undefined;
  }
}
