// Preparation of item records: field instances from definitions and values,
// blocks, list entries, graph nodes, script attachments, conditions, and the
// change tracking around all of them.
import { InvalidArgumentException } from "./exceptions";
import { QvBlock, QvConnection, QvField, QvScriptAttachment, QvScriptField, QvTemplate } from "./fields";
import { newId } from "./ids";
import { proxyOf, trackArray, trackObject, unwrap, type RecordTracker } from "./tracking";

export type Values = Record<string, any> | null | undefined;
type Rec = Record<string, any>;

export interface PrepareContext extends RecordTracker {
  /** Registers a prepared instance among the loaded ones. */
  registerInstance?(record: Rec): void;
  /** Id of the item loaded as the root of the run. */
  rootItemId?: string;
  featureEnabled?(name: any): boolean;
  /** Suspends and resumes the recording of changes for undo. */
  suspendUndo?(): void;
  resumeUndo?(): void;
  itemRepo?: unknown;
}

type Scope = "item" | "block" | "graph" | "template";

const has = (o: Values, k: string) => !!o && Object.prototype.hasOwnProperty.call(o, k);

// Sorted key lists for prefix queries over values and link usages.
const sortedKeys = new WeakMap<object, string[]>();
function keysOf(o: object): string[] {
  if (typeof o !== "object" || o === null) return [];
  let keys = sortedKeys.get(o);
  if (!keys) {
    keys = Object.keys(o).sort();
    sortedKeys.set(o, keys);
  }
  return keys;
}
const sortedUsages = new WeakMap<object, string[]>();
function usagesOf(record: Rec): string[] {
  const links = record.links ?? [];
  const known = sortedUsages.get(links);
  if (known) return known;
  const made: string[] = links.map((l: Rec) => String(l.usage ?? "")).sort();
  sortedUsages.set(links, made);
  return made;
}
function firstAtOrAfter(keys: string[], prefix: string): number {
  let lo = 0;
  let hi = keys.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (keys[mid] < prefix) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
function anyStartsWith(keys: string[], prefix: string): boolean {
  const i = firstAtOrAfter(keys, prefix);
  return i < keys.length && keys[i].startsWith(prefix);
}
function keysStartingWith(keys: string[], prefix: string): string[] {
  const out: string[] = [];
  for (let i = firstAtOrAfter(keys, prefix); i < keys.length && keys[i].startsWith(prefix); i++) out.push(keys[i]);
  return out;
}

export function fetchLinkValue(record: Rec, usage: string, ctx?: PrepareContext): any {
  if (!record) throw new InvalidArgumentException("fetchLinkValue(): Item cannot be null!");
  const link = (record.links ?? []).find((l: Rec) => l.usage === usage);
  if (!link) return undefined;
  if (link.item) return ctx ? prepareItem(link.item, ctx) : link.item;
  if (link.stopRecursion) return link.to;
  return undefined;
}

export function existsBlockNamespace(record: Rec, values: Values, ns: string): boolean {
  if (!record) throw new InvalidArgumentException("existsBlockNamespace(): Item cannot be null!");
  const usage = values?.[`${ns}#usage`];
  if (usage !== undefined && has(values, `${ns}#usage`)) return usage === "Block";
  if (values && anyStartsWith(keysOf(values), ns)) return true;
  return anyStartsWith(usagesOf(record), ns);
}

export function existsScriptNamespace(record: Rec, values: Values, ns: string): boolean {
  if (!record) throw new InvalidArgumentException("existsScriptNamespace(): Item cannot be null!");
  return values?.[`${ns}#usage`] === "Script";
}

/** Replaces "FieldSet" entries by copies of the record's field set of that name. */
export function expandFieldSets(record: Rec, defs: Rec[], open = new Set<string>()): Rec[] {
  const out: Rec[] = [];
  for (const def of defs) {
    if (def?.type === "FieldSet") {
      const set = Array.isArray(record.fieldSets) ? record.fieldSets.find((s: Rec) => s?.name === def.name) : undefined;
      if (!set || open.has(def.name)) {
        console.log(`Fieldset not found: ${def.name}`);
        out.push(def);
        continue;
      }
      open.add(def.name);
      out.push(...expandFieldSets(record, structuredClone(Array.isArray(set.fields) ? set.fields : []), open));
      open.delete(def.name);
    } else {
      out.push(def);
    }
  }
  return out;
}

function templatesOf(record: Rec, childTypes: Rec[] | undefined, ctx: PrepareContext): QvTemplate[] {
  const types = [...(childTypes ?? [])].sort((a, b) =>
    String(a.displayName ?? a.typeName ?? "").localeCompare(String(b.displayName ?? b.typeName ?? "")),
  );
  return types.map((t) => {
    const tpl = new QvTemplate(t.typeName, createFieldInstances(record, t.fields ?? [], null, "", ctx, "template"), t.displayName);
    tpl.inputs = t.inputs;
    tpl.outputs = t.outputs;
    return tpl;
  });
}

function keyFor(prefix: string, name: string): string {
  return prefix === "" ? name : `${prefix}->${name}`;
}

function fieldEvents(scope: Scope, isLink: boolean): string[] {
  if (scope === "graph") return ["qv:itemRepo:graphNodeFieldChanged"];
  return isLink ? ["qv:itemRepo:fieldChanged", "qv:itemRepo:linkChanged"] : ["qv:itemRepo:fieldChanged"];
}

/** Puts a top-level field made at run time under change tracking. */
export function trackItemField(field: QvField, record: Rec, ctx: PrepareContext): QvField {
  return wrapField(field, "item", record, ctx);
}

function wrapField(field: QvField, scope: Scope, record: Rec, ctx: PrepareContext, block?: QvBlock): QvField {
  const isLink = field.type === "Link";
  return trackObject(
    field,
    {
      type: scope === "item" ? "itemFieldSetValue" : "blockFieldSetValue",
      events: fieldEvents(scope, isLink),
      record,
      elementId: block ? () => block.id : undefined,
      field: () => field.name,
      fieldId: () => field.id,
      isLink,
      afterSet: (_t, prop) => {
        if (prop === "value" || prop === "internalValue" || prop === "animatedValue") updateDependants(field, ctx, record);
      },
    },
    ctx,
  );
}

/**
 * Builds field instances from a definition list and a value map; `prefix` is
 * the key prefix of the values (the empty text at the top level).
 */
export function createFieldInstances(
  record: Rec,
  defs: Rec[] | null | undefined,
  values: Values,
  prefix: string,
  ctx: PrepareContext,
  scope: Scope = "item",
): QvField[] {
  if (!record) throw new InvalidArgumentException("createFieldInstances(): Item cannot be null!");
  if (!defs) throw new InvalidArgumentException("createFieldInstances(): Fields cannot be null!");
  const fields: QvField[] = [];
  // A definition list that is not a list holds no usable definitions.
  for (const def of expandFieldSets(record, Array.isArray(defs) ? defs : [])) {
    let f: QvField;
    switch (def?.type) {
      case "Separator":
        f = new QvField("Separator", "Separator", def);
        f.displayName = def.label ?? "";
        break;
      case "Link":
        f = new QvField(def.usageAs, "Link", def);
        if (scope !== "template") f.internalValue = fetchLinkValue(record, keyFor(prefix, def.usageAs), ctx);
        break;
      case "Attribute": {
        f = new QvField(def.name, "Attribute", def);
        const key = keyFor(prefix, def.name);
        f.internalValue = has(values, key) ? values![key] : def.defaultValue;
        break;
      }
      case "List": {
        f = new QvField(def.name, "List", def);
        f.templates = [new QvTemplate("Entry", createFieldInstances(record, def.fields ?? [], null, def.name, ctx, "template"))];
        f.blocks =
          scope === "template"
            ? []
            : blockArray(readBlocks(record, values, keyFor(prefix, def.name), f.templates, "list", null, ctx), "list", record, null, ctx);
        break;
      }
      case "Tree": {
        f = new QvField(def.name, "Tree", def);
        f.templates = templatesOf(record, def.childTypes, ctx);
        const root = new QvBlock("", undefined, "Root");
        root.ownerItem = record;
        if (scope !== "template") {
          root.blocks = readBlocks(record, values, keyFor(prefix, def.name), f.templates, "tree", root, ctx);
          root.blocks = blockArray(root.blocks, "tree", record, root, ctx);
        }
        f.blocks = [root];
        break;
      }
      case "NodeGraph": {
        f = new QvField(def.name, "NodeGraph", def);
        f.templates = templatesOf(record, def.childTypes, ctx);
        if (scope === "template") {
          f.blocks = [];
          f.connections = [];
        } else {
          const key = keyFor(prefix, def.name);
          f.blocks = blockArray(readBlocks(record, values, key, f.templates, "graph", null, ctx), "graph", record, null, ctx);
          f.connections = readConnections(record, values, key, ctx);
        }
        break;
      }
      default:
        // Unknown kinds and unresolved field sets are carried but not built.
        continue;
    }
    f.ownerItem = record;
    f.item = record;
    f.itemRepo = ctx.itemRepo;
    if (scope === "item" && (f.type === "Link" || f.type === "Attribute")) f = wrapField(f, "item", record, ctx);
    else if (scope === "block" || scope === "graph") f = wrapField(f, scope, record, ctx);
    fields.push(f);
  }
  if (scope !== "template") setupConditions(fields, record, ctx);
  return fields;
}

type BlockKind = "tree" | "list" | "graph";

function blockArray(blocks: QvBlock[], kind: BlockKind, record: Rec, parent: QvBlock | null, ctx: PrepareContext): QvBlock[] {
  const events =
    kind === "tree"
      ? ["qv:itemRepo:blockAdded", "qv:itemRepo:blockDeleted"]
      : kind === "list"
        ? ["qv:itemRepo:listEntryAdded", "qv:itemRepo:listEntryDeleted"]
        : ["qv:itemRepo:graphNodeAdded", "qv:itemRepo:graphNodeDeleted"];
  return trackArray(
    blocks,
    {
      added: events[0],
      deleted: events[1],
      record,
      elementId: parent ? () => parent.id : () => undefined,
      wrapElement: (b) => (b instanceof QvBlock ? trackBlock(b, kind, record, ctx, parent) : b),
    },
    ctx,
  );
}

/**
 * Puts a block (and everything under it) under change tracking; used for
 * blocks read from a record and for blocks made at run time.
 */
export function trackBlock(block: QvBlock, kind: BlockKind, record: Rec, ctx: PrepareContext, parent?: QvBlock | null): QvBlock {
  const raw = unwrap(block);
  if (parent !== undefined && kind === "tree") raw.parent = parent;
  const existing = proxyOf(raw);
  if (existing) return existing;
  raw.ownerItem ??= record;
  const scope: Scope = kind === "graph" ? "graph" : "block";
  raw.fields = raw.fields.map((f) => wrapField(unwrap(f), scope, record, ctx, raw));
  for (const f of raw.fields) {
    const rf = unwrap(f);
    if (rf.type === "List" && rf.blocks) {
      rf.blocks = blockArray(rf.blocks.map((b) => trackBlock(b, "list", record, ctx, null)), "list", record, null, ctx);
    }
  }
  setupConditions(raw.fields, record, ctx);
  const proxy = trackObject(
    raw,
    {
      type: "blockSetValue",
      events: kind === "graph" ? ["qv:itemRepo:graphNodeChanged"] : ["qv:itemRepo:fieldChanged", "qv:itemRepo:linkChanged"],
      record,
      elementId: () => raw.id,
    },
    ctx,
  );
  if (kind === "tree") {
    raw.blocks = blockArray(raw.blocks.map((b) => trackBlock(b, "tree", record, ctx, proxy)), "tree", record, raw, ctx);
    raw.scripts = trackArray(
      raw.scripts.map((s) => trackAttachment(unwrap(s), record, ctx)),
      {
        added: "qv:itemRepo:scriptAdded",
        deleted: "qv:itemRepo:scriptDeleted",
        record,
        elementId: () => raw.id,
        wrapElement: (s) => (s instanceof QvScriptAttachment ? trackAttachment(s, record, ctx) : s),
      },
      ctx,
    );
  }
  return proxy;
}

const trackedAttachments = new WeakSet<QvScriptAttachment>();

function trackAttachment(att: QvScriptAttachment, record: Rec, ctx: PrepareContext): QvScriptAttachment {
  const raw = unwrap(att);
  if (trackedAttachments.has(raw)) return raw;
  trackedAttachments.add(raw);
  raw.item = trackObject(
    unwrap(raw.item),
    { type: "scriptItemSetValue", events: ["qv:itemRepo:scriptItemChanged"], record, elementId: () => raw.id },
    ctx,
  );
  const wrapScriptField = (f: QvScriptField) =>
    trackObject(
      unwrap(f),
      {
        type: "itemScriptFieldSetValue",
        events: ["qv:itemRepo:scriptFieldChanged"],
        record,
        elementId: () => raw.id,
        field: () => unwrap(f).name,
      },
      ctx,
    );
  raw.fields = trackArray(
    raw.fields.map(wrapScriptField),
    {
      added: "qv:itemRepo:scriptFieldAdded",
      deleted: "qv:itemRepo:scriptFieldDeleted",
      record,
      elementId: () => raw.id,
      elementWritesDirty: false,
      wrapElement: (f) => (f instanceof QvScriptField ? wrapScriptField(f) : f),
    },
    ctx,
  );
  return raw;
}

/** Reads blocks P[0], P[1], … until the first index whose namespace is absent. */
export function readBlocks(
  record: Rec,
  values: Values,
  P: string,
  templates: QvTemplate[],
  kind: BlockKind,
  parent: QvBlock | null,
  ctx: PrepareContext,
): QvBlock[] {
  if (!record) throw new InvalidArgumentException("readBlocks(): Item cannot be null!");
  const blocks: QvBlock[] = [];
  for (let i = 0; ; i++) {
    const ns = `${P}[${i}]`;
    if (!existsBlockNamespace(record, values, ns)) break;
    const type = kind === "list" ? "Entry" : values?.[`${ns}#type`];
    const template = templates.find((t) => t.typeName === type);
    if (!template) continue;
    const block = new QvBlock(type, values?.[`${ns}#id`] ?? undefined);
    block.displayName = template.displayName;
    block.parent = parent;
    block.ownerItem = record;
    block.fields = template.instantiate();
    for (const f of block.fields) {
      const key = `${ns}->${f.name}`;
      f.ownerItem = record;
      f.item = record;
      f.itemRepo = ctx.itemRepo;
      if (f.type === "Link") f.internalValue = fetchLinkValue(record, key, ctx);
      else if (f.type === "Attribute") f.internalValue = has(values, key) ? values![key] : f.defaultValue;
      else if (f.type === "List") f.blocks = readBlocks(record, values, key, f.templates ?? [], "list", null, ctx);
    }
    if (kind === "tree") {
      block.blocks = readBlocks(record, values, ns, templates, "tree", block, ctx);
      block.scripts = readScripts(record, values, ns, block, ctx);
    } else if (kind === "graph") {
      block.posX = values?.[`${ns}#posx`] ?? 0;
      block.posY = values?.[`${ns}#posy`] ?? 0;
      block.inputs = template.inputs;
      block.outputs = template.outputs;
    }
    blocks.push(trackBlock(block, kind, record, ctx, parent));
  }
  return blocks;
}

export function readScripts(record: Rec, values: Values, ns: string, block: QvBlock, ctx: PrepareContext): QvScriptAttachment[] {
  if (!record) throw new InvalidArgumentException("readScripts(): Item cannot be null!");
  const out: QvScriptAttachment[] = [];
  for (let k = 0; existsScriptNamespace(record, values, `${ns}#scripts[${k}]`); k++) {
    const sns = `${ns}#scripts[${k}]`;
    const att = new QvScriptAttachment(values?.[`${sns}#id`], block, fetchLinkValue(record, `${sns}#item`, ctx));
    const prefix = `${sns}->`;
    for (const key of keysStartingWith(keysOf(values!), prefix)) {
      att.fields.push(new QvScriptField(key.slice(prefix.length), values![key], att));
    }
    out.push(att);
  }
  return out;
}

function readConnections(record: Rec, values: Values, P: string, ctx: PrepareContext): QvConnection[] {
  const out: QvConnection[] = [];
  for (let k = 0; has(values, `${P}#connection[${k}]`); k++) {
    const c = new QvConnection(values![`${P}#connection[${k}]`] ?? {});
    out.push(
      trackObject(c, { type: "connectionSetValue", events: ["qv:itemRepo:graphConnectionChanged"], record, elementId: () => c.id }, ctx),
    );
  }
  return trackArray(
    out,
    { added: "qv:itemRepo:graphConnectionAdded", deleted: "qv:itemRepo:graphConnectionDeleted", record },
    ctx,
  );
}

// --- conditions -------------------------------------------------------------

const siblings = new WeakMap<QvField, QvField[]>();

function conditionNames(cond: any, out: Set<string>): Set<string> {
  if (!cond || typeof cond !== "object") return out;
  for (const [k, v] of Object.entries(cond)) {
    if (k === "$or" && Array.isArray(v)) v.forEach((c) => conditionNames(c, out));
    else if (k === "$not") conditionNames(v, out);
    else if (!k.startsWith("$")) out.add(k);
  }
  return out;
}

function holds(cond: any, field: QvField, fields: QvField[], record: Rec, ctx: PrepareContext): boolean {
  if (!cond || typeof cond !== "object") return true;
  for (const [k, v] of Object.entries(cond)) {
    let ok: boolean;
    switch (k) {
      case "$or":
        ok = Array.isArray(v) && v.some((c) => holds(c, field, fields, record, ctx));
        break;
      case "$not":
        ok = !holds(v, field, fields, record, ctx);
        break;
      case "$isroot":
        ok = (record._id === ctx.rootItemId) == (v as any);
        break;
      case "$optionsexist":
        ok = (Array.isArray(field.options) && field.options.length > 0) == (v as any);
        break;
      case "$featureenabled":
        ok = !!ctx.featureEnabled?.(v);
        break;
      case "$parenttype":
        console.log("$parenttype is not yet implemented!");
        ok = true;
        break;
      default: {
        const sib = fields.find((f) => f.name === k);
        if (!sib) {
          console.log(`Condition field not found: ${k}`);
          return false;
        }
        const value = sib.value;
        if (v !== null && typeof v === "object") {
          const o = v as Rec;
          ok = true;
          if ("$isset" in o) ok &&= !!value === !!o.$isset;
          if ("$not" in o) ok &&= value != o.$not;
        } else {
          ok = value == v;
        }
      }
    }
    if (!ok) return false;
  }
  return true;
}

function setupConditions(fields: QvField[], record: Rec, ctx: PrepareContext): void {
  for (const f of fields) {
    const raw = unwrap(f);
    siblings.set(raw, fields);
    if (!raw.condition) continue;
    raw.conditionFields = [...conditionNames(raw.condition, new Set())];
    for (const name of raw.conditionFields) {
      const sib = fields.find((x) => x.name === name);
      if (sib) {
        const rs = unwrap(sib);
        rs.dependantFields ??= [];
        if (!rs.dependantFields.includes(f)) rs.dependantFields.push(f);
      }
    }
  }
  for (const f of fields) {
    const raw = unwrap(f);
    if (raw.condition) raw.hidden = !holds(raw.condition, raw, fields, record, ctx);
  }
}

function updateDependants(field: QvField, ctx: PrepareContext, record: Rec): void {
  for (const dep of unwrap(field).dependantFields ?? []) {
    const raw = unwrap(dep);
    const fields = siblings.get(raw) ?? [];
    const hidden = !holds(raw.condition, raw, fields, record, ctx);
    if (hidden !== raw.hidden) {
      raw.hidden = hidden;
      ctx.bus.$emit("qv:field:hiddenChanged", raw.id, hidden);
    }
  }
}

// --- records ------------------------------------------------------------------

function forEachContentRecord(record: Rec, visit: (r: Rec) => void, seen = new Set<Rec>()): void {
  if (!record || typeof record !== "object" || seen.has(record)) return;
  seen.add(record);
  visit(record);
  for (const link of record.links ?? []) if (link.item) forEachContentRecord(link.item, visit, seen);
  if (record.packageContent) forEachContentRecord(record.packageContent, visit, seen);
}

/** Marks a package wrapper and every record of its content as packaged and read-only. */
export function markPackageContent(wrapper: Rec): void {
  if (!wrapper.packageContent) return;
  forEachContentRecord(wrapper.packageContent, (r) => {
    r.readOnly = true;
    r.isPackaged = true;
    r.packageItem = wrapper;
  });
  wrapper.readOnly = true;
  wrapper.isPackaged = true;
}

/** Prepares a record in place; a record prepared before is returned unchanged. */
export function prepareItem(record: Rec, ctx: PrepareContext): Rec {
  if (!record) throw new InvalidArgumentException("prepareItem(): Item cannot be null!");
  if (record.instanceId) return record;
  record.instanceId = newId();
  ctx.registerInstance?.(record);
  ctx.suspendUndo?.();
  try {
    record.links ??= [];
    record.attributes ??= {};
    record.userFields ??= [];
    if (!Array.isArray(record.links)) throw new InvalidArgumentException(`prepareItem(): links of ${record._id} are not a list!`);
    record.fieldInstances = createFieldInstances(record, record.fields ?? [], record.attributes, "", ctx);
    record.userFieldInstances = createFieldInstances(record, record.userFields, record.userAttributes ?? {}, "", ctx);
    const names = new Set(record.userFields.map((f: Rec) => f.name ?? f.usageAs));
    const additional: Rec = {};
    for (const [key, value] of Object.entries(record.userAttributes ?? {})) {
      if (!names.has(key.replace(/\[\d+\]->.*$/, ""))) additional[key] = value;
    }
    record.additionalUserAttributes = additional;
    record.allowConversation = !!record.allowConversation;
    if (record.packageContent) {
      prepareItem(record.packageContent, ctx);
      markPackageContent(record);
    }
    // Records come from packages only: access lists of the service do not apply.
    record.readOnly = true;
  } finally {
    ctx.resumeUndo?.();
  }
  return record;
}

/** Applies declared script fields (the public properties of a script) to an attachment. */
export function applyScriptFieldDefinitions(
  attachment: QvScriptAttachment,
  declarations: { name: string; type?: string; typeparams?: string; defaultValue?: any; default?: any; order?: number; inject?: boolean }[],
): void {
  const declared = new Set(declarations.map((d) => d.name));
  for (const f of attachment.fields) if (!declared.has(f.name)) f.type = undefined;
  declarations.forEach((d, index) => {
    let field = attachment.fields.find((f) => f.name === d.name);
    if (!field) {
      attachment.fields.push(new QvScriptField(d.name, undefined, unwrap(attachment)));
      field = attachment.fields[attachment.fields.length - 1];
    }
    const def = d.defaultValue !== undefined ? d.defaultValue : d.default;
    field.order = d.order ?? index;
    field.type = "Attribute";
    field.inject = d.inject;
    let kind = String(d.type ?? "").toLowerCase();
    if (!["boolean", "bool", "number", "string", "node"].includes(kind)) {
      console.log(`Unknown script field type: ${d.type}`);
      kind = "string";
    }
    const current = field.value;
    switch (kind) {
      case "boolean":
      case "bool":
        field.datatype = "Boolean";
        field.value =
          current === undefined || current === null
            ? false
            : typeof current === "boolean"
              ? current
              : String(current).toLowerCase() !== "false";
        break;
      case "number": {
        field.datatype = "Float";
        field.value = Number(current !== undefined && current !== null ? current : def);
        const parts = typeof d.typeparams === "string" ? d.typeparams.split(",") : [];
        if (parts.length === 2) {
          field.minValue = Number(parts[0].trim());
          field.maxValue = Number(parts[1].trim());
        } else {
          field.minValue = undefined;
          field.maxValue = undefined;
        }
        break;
      }
      case "string":
        field.datatype = "String";
        field.value =
          current !== undefined && current !== null ? String(current) : def !== undefined && def !== null ? String(def) : "";
        break;
      case "node":
        field.datatype = "Node";
        break;
    }
  });
  const raw = unwrap(attachment.fields);
  raw.sort((a, b) => (a.order ?? 0) - (b.order ?? 0));
}
