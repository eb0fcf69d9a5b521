// Field instances built from an item record: fields, blocks, script
// attachments and their fields, graph connections and templates.
import { newId } from "./ids";

export type ItemRecordLike = Record<string, any>;

export class QvField {
  id = newId();
  name: string;
  displayName: string;
  type: string;
  internalValue: any = undefined;
  animatedValue: any = undefined;
  datatype?: string;
  defaultValue?: any;
  minValue?: number;
  maxValue?: number;
  options?: any[];
  linkableTypes?: string[];
  preload = true;
  loadingManagerRule = "load";
  info?: string;
  condition?: Record<string, any>;
  hidden = false;
  collapsed?: boolean;
  presets?: any;
  language?: string;
  widget?: string;
  length?: number;
  blocks?: QvBlock[];
  connections?: QvConnection[];
  templates?: QvTemplate[];
  elementName?: string;
  item?: ItemRecordLike;
  itemRepo?: unknown;
  ownerItem?: ItemRecordLike;
  /** Definition this field was built from. */
  definition?: Record<string, any>;
  conditionFields?: string[];
  dependantFields?: QvField[];

  constructor(name: string, type: string, definition?: Record<string, any>) {
    this.name = name;
    this.type = type;
    this.displayName = definition?.displayName ?? name;
    if (definition) {
      this.definition = definition;
      this.datatype = definition.datatype;
      this.defaultValue = definition.defaultValue;
      this.minValue = definition.minValue;
      this.maxValue = definition.maxValue;
      this.options = definition.options;
      this.linkableTypes = definition.linkableTypes;
      if (definition.preload !== undefined) this.preload = definition.preload;
      if (definition.loadingManager !== undefined) this.loadingManagerRule = definition.loadingManager;
      this.info = definition.info;
      this.condition = definition.if;
      this.collapsed = definition.collapsed;
      this.presets = definition.presets;
      this.language = definition.language;
      this.widget = definition.widget;
      this.length = definition.length;
      this.elementName = definition.elementName;
    }
  }

  /** The animated value while one is set, else the stored value. */
  get value(): any {
    return this.animatedValue !== undefined ? this.animatedValue : this.internalValue;
  }

  set value(v: any) {
    this.internalValue = v;
  }

  /** A fresh copy with a new id; definitions and the stored value are shared. */
  copy(): QvField {
    const f = new QvField(this.name, this.type, this.definition);
    f.displayName = this.displayName;
    f.internalValue = this.internalValue;
    f.templates = this.templates;
    return f;
  }
}

export class QvBlock {
  id: string;
  parent: QvBlock | null = null;
  type: string;
  name: string;
  displayName: string;
  fields: QvField[] = [];
  blocks: QvBlock[] = [];
  scripts: QvScriptAttachment[] = [];
  inputs?: any[];
  outputs?: any[];
  posX = 0;
  posY = 0;
  isSelected = false;
  isExpanded = false;
  ownerItem?: ItemRecordLike;

  constructor(type: string, id?: string, name?: string) {
    this.id = id ?? newId();
    this.type = type;
    this.name = name ?? type;
    this.displayName = this.name;
  }

  getField(name: string): QvField | undefined {
    return this.fields.find((f) => f.name === name);
  }

  getNameFieldValue(): any {
    return this.getField("Name")?.value;
  }

  getActiveFieldValue(): any {
    const f = this.getField("Active");
    return f ? f.value : true;
  }

  hasTag(tag: string): boolean {
    const v = this.getField("Tags")?.value;
    return Array.isArray(v) ? v.includes(tag) : typeof v === "string" ? v.split(",").map((s) => s.trim()).includes(tag) : false;
  }

  findBlock(id: string): QvBlock | undefined {
    if (this.id === id) return this;
    for (const b of this.blocks) {
      const found = b.findBlock(id);
      if (found) return found;
    }
    return undefined;
  }

  getRoot(): QvBlock {
    let b: QvBlock = this;
    while (b.parent) b = b.parent;
    return b;
  }

  getDescendantBlocks(): QvBlock[] {
    const out: QvBlock[] = [];
    const walk = (b: QvBlock) => {
      for (const c of b.blocks) {
        out.push(c);
        walk(c);
      }
    };
    walk(this);
    return out;
  }
}

export class QvScriptField {
  name: string;
  displayName: string;
  value: any;
  script: QvScriptAttachment;
  type?: string;
  datatype?: string;
  minValue?: number;
  maxValue?: number;
  order?: number;
  inject?: boolean;

  constructor(name: string, value: any, script: QvScriptAttachment) {
    this.name = name;
    this.displayName = scriptFieldDisplayName(name);
    this.value = value;
    this.script = script;
  }
}

export class QvScriptAttachment {
  id: string;
  block: QvBlock;
  item: { value: any; linkableTypes: string[] };
  fields: QvScriptField[] = [];

  constructor(id: string | undefined, block: QvBlock, script: any) {
    this.id = id ?? newId();
    this.block = block;
    this.item = { value: script, linkableTypes: ["Script"] };
  }
}

export class QvConnection {
  id = newId();
  srcNode: string;
  srcSlot: any;
  destNode: string;
  destSlot: any;
  posX = 0;
  posY = 0;

  constructor(c: Record<string, any>) {
    this.srcNode = c.srcNode;
    this.srcSlot = c.srcSlot;
    this.destNode = c.destNode;
    this.destSlot = c.destSlot;
    if (c.posX !== undefined) this.posX = c.posX;
    if (c.posY !== undefined) this.posY = c.posY;
  }
}

/** An ordered list of fields that describes one block type (or a list entry). */
export class QvTemplate {
  typeName: string;
  displayName: string;
  fields: QvField[];
  inputs?: any[];
  outputs?: any[];

  constructor(typeName: string, fields: QvField[], displayName?: string) {
    this.typeName = typeName;
    this.displayName = displayName ?? typeName;
    this.fields = fields;
  }

  instantiate(): QvField[] {
    return this.fields.map((f) => f.copy());
  }

  specialize(values: Record<string, any>): void {
    for (const f of this.fields) {
      if (Object.prototype.hasOwnProperty.call(values, f.name)) {
        f.defaultValue = values[f.name];
        f.internalValue = values[f.name];
      }
    }
  }

  clone(): QvTemplate {
    const t = new QvTemplate(this.typeName, this.instantiate(), this.displayName);
    t.inputs = this.inputs;
    t.outputs = this.outputs;
    return t;
  }
}

/** "cam_rotationSpeed" → "Cam Rotation Speed". */
export function scriptFieldDisplayName(name: string): string {
  let s = name.replace(/_(.)/g, (_m, c: string) => c.toUpperCase());
  s = s.replace(/([a-z])([A-Z])/g, "$1 $2");
  return s.charAt(0).toUpperCase() + s.slice(1);
}
