// Change tracking of prepared records: objects and arrays are wrapped so that
// every write becomes a change record and a notification on the bus.
import isEqual from "lodash/isEqual";
import type { QvEventEmitter } from "./QvEventEmitter";

export interface UndoSink {
  add(event: QvProxyEvent): void;
}

/** What wrappers need from their owner: the bus, the undo manager, dirty suppression. */
export interface RecordTracker {
  bus: QvEventEmitter;
  undoManager?: UndoSink;
  /** While above 0, writes do not mark records dirty. */
  dirtySuppressed: number;
}

const undoExempt = new Set([
  "isSelected", "isDirty", "hidden", "options", "animatedValue", "dependantFields",
  "conditionFields", "separatorFields", "dependenciesInitialized", "id",
]);

const dirtyExempt = new Set([
  "__proto__", "__ob__", "isSelected", "isDirty", "options", "hidden", "animatedValue", "dependantFields",
  "conditionFields", "separatorFields", "dependenciesInitialized", "order", "inject", "type", "datatype",
  "minValue", "maxValue", "id",
]);

export class QvProxyEvent {
  type!: string;
  itemId?: string;
  elementId?: string;
  target: any;
  prop?: string;
  value: any;
  oldValue: any;
  createdAt = Date.now();
  start?: number;
  length?: number;
  position?: number;
  elementsToDelete?: any[];
  field?: string;
  fieldId?: string;
  isLink?: boolean;

  constructor(init: Partial<QvProxyEvent>) {
    Object.assign(this, init);
  }

  /** Restores the previous state through the wrapper, which notifies again. */
  undo(): void {
    switch (this.type) {
      case "arraySpliceAdd":
        this.target.splice(this.position, (this.value as any[]).length);
        break;
      case "arraySpliceRemove":
        this.target.splice(this.start, 0, ...(this.elementsToDelete ?? []));
        break;
      case "arraySetValue":
        this.target[this.position!] = this.oldValue;
        break;
      default:
        this.target[this.prop!] = this.oldValue;
    }
  }

  redo(): void {
    switch (this.type) {
      case "arraySpliceAdd":
        this.target.splice(this.position, 0, ...(this.value as any[]));
        break;
      case "arraySpliceRemove":
        this.target.splice(this.start, this.length);
        break;
      case "arraySetValue":
        this.target[this.position!] = this.value;
        break;
      default:
        this.target[this.prop!] = this.value;
    }
  }

  /** Whether `later` may be folded into this record (editor undo bundling). */
  canMerge(later: QvProxyEvent): boolean {
    return (
      later.createdAt - this.createdAt <= 75 &&
      later.type === this.type &&
      later.itemId === this.itemId &&
      later.elementId === this.elementId &&
      later.target === this.target &&
      later.prop === this.prop &&
      !!later.value &&
      !!later.oldValue &&
      later.start === undefined &&
      later.length === undefined &&
      later.position === undefined &&
      later.elementsToDelete === undefined
    );
  }

  merge(later: QvProxyEvent): void {
    this.value = later.value;
    this.createdAt = later.createdAt;
  }
}

const targets = new WeakMap<object, object>();
const proxies = new WeakMap<object, object>();

/** The object behind a wrapper (or the value itself). */
export function unwrap<T>(value: T): T {
  return (value && typeof value === "object" && (targets.get(value as object) as T)) || value;
}

/** The wrapper of an object, if it has one. */
export function proxyOf<T extends object>(target: T): T | undefined {
  return proxies.get(target) as T | undefined;
}

export function isTracked(value: unknown): boolean {
  return !!value && typeof value === "object" && targets.has(value as object);
}

/** Equality of tracked values: same value, both null, same item id, or deep equality. */
export function sameValue(a: any, b: any): boolean {
  if (a === b) return true;
  if (typeof a !== typeof b) return false;
  if (typeof a === "number") return Number.isNaN(a) && Number.isNaN(b);
  if (typeof a !== "object" || a === null || b === null) return false;
  if (unwrap(a) === unwrap(b)) return true;
  if (a._id !== undefined && b._id !== undefined) return a._id === b._id;
  return isEqual(a, b);
}

function isIdSwap(oldValue: any, value: any): boolean {
  return (
    (oldValue && typeof oldValue === "object" && oldValue._id !== undefined && oldValue._id === value) ||
    (value && typeof value === "object" && value._id !== undefined && value._id === oldValue)
  );
}

export function markDirty(
  tracker: RecordTracker,
  record: any,
  prop: string | undefined,
  oldValue: any,
  value: any,
  always = false,
): void {
  if (!record || tracker.dirtySuppressed > 0 || record.isDirty) return;
  if (prop !== undefined && dirtyExempt.has(prop)) return;
  if (!always && oldValue === value) return;
  record.isDirty = true;
  tracker.bus.$emit("qv:itemRepo:itemBecameDirty", record._id);
}

export interface TrackedObjectInfo {
  type: string;
  /** Notifications emitted on the bus for a write. */
  events: string[];
  record: any;
  elementId?: () => string | undefined;
  field?: () => string | undefined;
  fieldId?: () => string | undefined;
  isLink?: boolean;
  /** Called after a stored write (conditions of sibling fields). */
  afterSet?: (target: any, prop: string, value: any, oldValue: any) => void;
}

export function trackObject<T extends object>(target: T, info: TrackedObjectInfo, tracker: RecordTracker): T {
  const existing = proxies.get(target);
  if (existing) return existing as T;
  const proxy: T = new Proxy(target, {
    set(t: any, prop, value) {
      if (typeof prop === "symbol") return Reflect.set(t, prop, value);
      const oldValue = t[prop];
      if (sameValue(oldValue, value)) return true;
      Reflect.set(t, prop, value);
      const swap = isIdSwap(oldValue, value);
      if (!swap) markDirty(tracker, info.record, prop, oldValue, value);
      const event = new QvProxyEvent({
        type: info.type,
        itemId: info.record?._id,
        elementId: info.elementId?.(),
        target: proxy,
        prop,
        value,
        oldValue,
        field: info.field?.(),
        fieldId: info.fieldId?.(),
        isLink: info.isLink,
      });
      info.afterSet?.(proxy, prop, value, oldValue);
      for (const name of info.events) tracker.bus.$emit(name, event);
      if (!undoExempt.has(prop) && !swap) tracker.undoManager?.add(event);
      tracker.bus.$emitSync("qv:proxy:valueChange", event);
      return true;
    },
  });
  targets.set(proxy, target);
  proxies.set(target, proxy);
  return proxy;
}

export interface TrackedArrayInfo {
  added: string;
  deleted: string;
  record: any;
  elementId?: () => string | undefined;
  /** Element writes mark the record dirty (not so for script fields). */
  elementWritesDirty?: boolean;
  /** Wraps an element that enters the array (a block made at run time). */
  wrapElement?: (element: any) => any;
}

export function trackArray<T extends any[]>(target: T, info: TrackedArrayInfo, tracker: RecordTracker): T {
  const existing = proxies.get(target);
  if (existing) return existing as T;
  const wrap = (e: any) => (info.wrapElement ? info.wrapElement(e) : e);
  const emit = (event: QvProxyEvent, name: string) => {
    tracker.bus.$emit(name, event);
    tracker.undoManager?.add(event);
    tracker.bus.$emitSync("qv:proxy:valueChange", event);
  };
  const splice = (start: number, deleteCount?: number, ...items: any[]) => {
    const len = target.length;
    let s = Math.trunc(Number(start) || 0);
    s = s < 0 ? Math.max(len + s, 0) : Math.min(s, len);
    const count = deleteCount === undefined ? len - s : Math.min(Math.max(Math.trunc(Number(deleteCount) || 0), 0), len - s);
    const inserted = items.map(wrap);
    const removed = target.splice(s, count, ...inserted);
    markDirty(tracker, info.record, undefined, undefined, undefined, true);
    const base = { itemId: info.record?._id, elementId: info.elementId?.(), target: proxy };
    if (inserted.length > 0) {
      emit(new QvProxyEvent({ ...base, type: "arraySpliceAdd", position: s, value: inserted }), info.added);
    } else if (removed.length > 0) {
      emit(
        new QvProxyEvent({ ...base, type: "arraySpliceRemove", start: s, length: removed.length, elementsToDelete: removed, value: removed }),
        info.deleted,
      );
    }
    return removed;
  };
  const proxy: T = new Proxy(target, {
    get(t, prop, receiver) {
      if (prop === "splice") return splice;
      return Reflect.get(t, prop, receiver);
    },
    set(t: any, prop, value) {
      if (typeof prop === "symbol" || prop === "length" || !/^\d+$/.test(prop)) return Reflect.set(t, prop, value);
      const index = Number(prop);
      const oldValue = t[index];
      const stored = wrap(value);
      t[index] = stored;
      if (info.elementWritesDirty !== false) markDirty(tracker, info.record, undefined, oldValue, stored);
      emit(
        new QvProxyEvent({
          type: "arraySetValue",
          itemId: info.record?._id,
          elementId: info.elementId?.(),
          target: proxy,
          position: index,
          value: stored,
          oldValue,
        }),
        info.added,
      );
      return true;
    },
  });
  targets.set(proxy, target);
  proxies.set(target, proxy);
  return proxy;
}
