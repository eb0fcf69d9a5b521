// Undo manager: collects change records while enabled, and takes and restores
// snapshots of every loaded record (the player rolls back after playback).
import cloneDeepWith from "lodash/cloneDeepWith";
import type { QvBlock, QvField } from "./fields";
import { newId } from "./ids";
import { isTracked, unwrap, type QvProxyEvent, type RecordTracker, type UndoSink } from "./tracking";

type Rec = Record<string, any>;

interface FieldSnapshot {
  field: QvField;
  value: any;
  list?: ListSnapshot;
}
interface BlockSnapshot {
  block: QvBlock;
  fields: FieldSnapshot[];
  children?: ListSnapshot;
}
interface ListSnapshot {
  array: QvBlock[];
  items: BlockSnapshot[];
}
interface RecordSnapshot {
  record: Rec;
  isDirty: any;
  fields: FieldSnapshot[];
  userFields: FieldSnapshot[];
}

export interface SnapshotSource {
  /** Every prepared record instance. */
  allInstances(): Iterable<Rec>;
  tracker: RecordTracker;
}

/** Copies plain data; items, prepared records and tracked objects stay shared. */
function copyValue(value: any): any {
  return cloneDeepWith(value, (v: any) => {
    if (v && typeof v === "object" && (v._id !== undefined || v.instanceId !== undefined || isTracked(v))) return v;
    return undefined;
  });
}

export class QvUndoManager implements UndoSink {
  enabled = true;
  maxSteps = 200;
  undoSteps: QvProxyEvent[] = [];
  redoSteps: QvProxyEvent[] = [];
  private suspended = 0;
  private snapshots = new Map<string, RecordSnapshot[]>();

  constructor(private source?: SnapshotSource) {}

  enable(): void {
    this.enabled = true;
  }

  disable(): void {
    this.enabled = false;
  }

  suspend(): void {
    this.suspended++;
  }

  resume(): void {
    if (this.suspended > 0) this.suspended--;
  }

  isRecording(): boolean {
    return this.enabled && this.suspended === 0;
  }

  add(event: QvProxyEvent): void {
    if (!this.isRecording()) return;
    const last = this.undoSteps[this.undoSteps.length - 1];
    if (last && last.canMerge(event)) last.merge(event);
    else this.undoSteps.push(event);
    if (this.undoSteps.length > this.maxSteps) this.undoSteps.shift();
    this.redoSteps = [];
  }

  undo(): void {
    const step = this.undoSteps.pop();
    if (!step) return;
    this.suspend();
    try {
      step.undo();
    } finally {
      this.resume();
    }
    this.redoSteps.push(step);
  }

  redo(): void {
    const step = this.redoSteps.pop();
    if (!step) return;
    this.suspend();
    try {
      step.redo();
    } finally {
      this.resume();
    }
    this.undoSteps.push(step);
  }

  /** Records the field values and block lists of every loaded record; returns the key. */
  createSnapshot(): string {
    const key = newId();
    const records: RecordSnapshot[] = [];
    for (const record of this.source?.allInstances() ?? []) {
      records.push({
        record,
        isDirty: record.isDirty,
        fields: (record.fieldInstances ?? []).map(snapField),
        userFields: (record.userFieldInstances ?? []).map(snapField),
      });
    }
    this.snapshots.set(key, records);
    return key;
  }

  /** Restores values, clears animated values and reconciles block lists. */
  rollbackFromSnapshot(key: string): void {
    const records = this.snapshots.get(key);
    if (!records) throw new Error(`Unknown snapshot: ${key}`);
    const tracker = this.source?.tracker;
    this.suspend();
    if (tracker) tracker.dirtySuppressed++;
    try {
      for (const r of records) {
        r.fields.forEach(rollbackField);
        r.userFields.forEach(rollbackField);
        r.record.isDirty = r.isDirty;
      }
    } finally {
      if (tracker) tracker.dirtySuppressed--;
      this.resume();
    }
    this.snapshots.delete(key);
  }
}

function snapList(array: QvBlock[] | undefined): ListSnapshot | undefined {
  if (!array) return undefined;
  return { array, items: array.map(snapBlock) };
}

function snapBlock(block: QvBlock): BlockSnapshot {
  return { block, fields: (block.fields ?? []).map(snapField), children: snapList(block.blocks) };
}

function snapField(field: QvField): FieldSnapshot {
  return { field, value: copyValue(unwrap(field).internalValue), list: snapList(field.blocks) };
}

function rollbackField(s: FieldSnapshot): void {
  const f = s.field;
  if (f.animatedValue !== undefined) f.animatedValue = undefined;
  if (f.type === "Attribute" || f.type === "Link") f.value = s.value;
  if (s.list) rollbackList(s.list);
}

function rollbackList(s: ListSnapshot): void {
  const array = s.array;
  const wanted = new Set(s.items.map((i) => unwrap(i.block)));
  for (let i = array.length - 1; i >= 0; i--) {
    if (!wanted.has(unwrap(array[i]))) array.splice(i, 1);
  }
  s.items.forEach((item, j) => {
    if (unwrap(array[j]) === unwrap(item.block)) return;
    const at = array.findIndex((b) => unwrap(b) === unwrap(item.block));
    if (at >= 0) array.splice(at, 1);
    array.splice(j, 0, item.block);
  });
  for (const item of s.items) {
    item.fields.forEach(rollbackField);
    if (item.children) rollbackList(item.children);
  }
}
