import { describe, expect, it, vi } from "vitest";
import { QvEventEmitter } from "./QvEventEmitter";
import { QvItemRepo } from "./QvItemRepo";
import { applyScriptFieldDefinitions } from "./prepare";
import { scriptFieldDisplayName, QvBlock, QvField } from "./fields";
import { unwrap } from "./tracking";

function setup() {
  const bus = new QvEventEmitter();
  const repo = new QvItemRepo({ eventBus: bus });
  const events: [string, any][] = [];
  for (const name of [
    "qv:itemRepo:fieldChanged", "qv:itemRepo:linkChanged", "qv:itemRepo:itemBecameDirty", "qv:itemRepo:blockAdded",
    "qv:itemRepo:blockDeleted", "qv:itemRepo:listEntryAdded", "qv:itemRepo:listEntryDeleted", "qv:itemRepo:scriptAdded",
    "qv:itemRepo:scriptFieldChanged", "qv:itemRepo:scriptItemChanged", "qv:itemRepo:graphNodeFieldChanged",
    "qv:itemRepo:graphConnectionChanged", "qv:field:hiddenChanged",
  ]) bus.$on(name, (...args: any[]) => events.push([name, args.length === 1 ? args[0] : args]));
  return { bus, repo, events, names: () => events.map((e) => e[0]) };
}

const attr = (name: string, defaultValue?: any, extra: object = {}) => ({ type: "Attribute", name, defaultValue, ...extra });

const material = { _id: "m1", name: "Red", type: "Material", fields: [], attributes: {}, links: [] };

function sceneRecord() {
  return {
    _id: "s1",
    name: "Scene",
    type: "Scene",
    fieldSets: [{ name: "3dObjectDefault", fields: [attr("Active", true), { type: "Attribute", name: "Transform", datatype: "Transform" }] }],
    fields: [
      attr("Title", "untitled"),
      attr("Count", 5),
      attr("Flag", true),
      attr("Nothing", "default"),
      { type: "Separator", label: "More" },
      { type: "Link", usageAs: "Environment" },
      { type: "Link", usageAs: "Missing" },
      { type: "FieldSet", name: "3dObjectDefault" },
      { type: "FieldSet", name: "noSuchSet" },
      { type: "List", name: "L", fields: [attr("A", 1), { type: "Link", usageAs: "Target" }] },
      {
        type: "Tree",
        name: "Scenegraph",
        childTypes: [
          { typeName: "Mesh", displayName: "Mesh", fields: [attr("Name", ""), { type: "Link", usageAs: "Material" }, { type: "FieldSet", name: "3dObjectDefault" }] },
          { typeName: "Camera", displayName: "Camera", fields: [attr("Name", "")] },
        ],
      },
      {
        type: "NodeGraph",
        name: "NodeGraph",
        childTypes: [{ typeName: "Bloom", displayName: "Bloom", fields: [attr("Strength", 1)], inputs: ["in"], outputs: ["out"] }],
      },
    ],
    attributes: {
      Title: "Hello",
      Count: 0,
      Flag: false,
      Nothing: null,
      "L[0]->A": 10,
      "L[2]->A": 30,
      "Scenegraph[0]#usage": "Block",
      "Scenegraph[0]#type": "Camera",
      "Scenegraph[0]#id": "b-cam",
      "Scenegraph[0]->Name": "Cam",
      "Scenegraph[0][0]#type": "Mesh",
      "Scenegraph[0][0]#id": "b-mesh",
      "Scenegraph[0][0]->Transform": { position: { x: 1, y: 2, z: 3 } },
      "Scenegraph[0]#scripts[0]#usage": "Script",
      "Scenegraph[0]#scripts[0]#id": "att-1",
      "Scenegraph[0]#scripts[0]->cam_rotationSpeed": 4,
      "Scenegraph[0]#scripts[0]->label": "x",
      "Scenegraph[0]#scripts[1]#usage": "Other",
      "Scenegraph[1]#usage": "Block",
      "Scenegraph[1]#type": "Unknown",
      "Scenegraph[2]#usage": "Block",
      "Scenegraph[2]#type": "Mesh",
      "Scenegraph[2]#id": "b-mesh2",
      "Scenegraph[3]#usage": "Script",
      "Scenegraph[4]#usage": "Block",
      "Scenegraph[4]#type": "Mesh",
      "NodeGraph[0]#type": "Bloom",
      "NodeGraph[0]#id": "g1",
      "NodeGraph[0]#posx": 40,
      "NodeGraph[0]->Strength": 2,
      "NodeGraph#connection[0]": { srcNode: "g1", srcSlot: "out", destNode: "g2", destSlot: "in" },
    },
    links: [
      { to: "m1", usage: "Environment", item: structuredClone(material) },
      { to: "m1", usage: "Scenegraph[0][0]->Material", item: structuredClone(material) },
      { to: "s9", usage: "Scenegraph[0]#scripts[0]#item", stopRecursion: true },
      { to: "t1", usage: "L[1]->Target", stopRecursion: true },
    ],
  };
}

describe("record preparation", () => {
  it("builds top-level fields with values, defaults, field sets and links", () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const { repo } = setup();
    const r = repo.prepareItem(sceneRecord());
    const names = r.fieldInstances.map((f: QvField) => f.name);
    expect(names).toEqual(["Title", "Count", "Flag", "Nothing", "Separator", "Environment", "Missing", "Active", "Transform", "L", "Scenegraph", "NodeGraph"]);
    const v = (n: string) => r.fieldInstances.find((f: QvField) => f.name === n).value;
    expect([v("Title"), v("Count"), v("Flag"), v("Nothing"), v("Active")]).toEqual(["Hello", 0, false, null, true]);
    expect(r.fieldInstances[4].displayName).toBe("More");
    expect(v("Environment").instanceId).toMatch(/^[0-9a-f]{12}$/);
    expect(v("Environment").fieldInstances).toEqual([]);
    expect(v("Missing")).toBeUndefined();
    expect(r.instanceId).toMatch(/^[0-9a-f]{12}$/);
    expect(repo.prepareItem(r)).toBe(r);
    expect(repo.loadedItems.get("s1")!.size).toBe(1);
    expect(console.log).toHaveBeenCalledWith("Fieldset not found: noSuchSet");
  });

  it("reads list entries up to the first gap, with links by key", () => {
    const { repo } = setup();
    const r = repo.prepareItem(sceneRecord());
    const list = r.fieldInstances.find((f: QvField) => f.name === "L");
    // "L[1]" exists only through a link usage, "L[2]" lies after no gap, "L[3]" ends the list.
    expect(list.blocks.map((b: QvBlock) => b.type)).toEqual(["Entry", "Entry", "Entry"]);
    expect(list.blocks.map((b: QvBlock) => b.getField("A")!.value)).toEqual([10, 1, 30]);
    expect(list.blocks[1].getField("Target")!.value).toBe("t1");
  });

  it("stops a list at the first missing index", () => {
    const { repo } = setup();
    const r = repo.prepareItem({ _id: "x", fields: [{ type: "List", name: "L", fields: [attr("A")] }], attributes: { "L[0]->A": 1, "L[2]->A": 3 }, links: [] });
    expect(r.fieldInstances[0].blocks).toHaveLength(1);
  });

  it("reads the tree by the key grammar: types, ids, children, scripts", () => {
    const { repo } = setup();
    const r = repo.prepareItem(sceneRecord());
    const root = r.fieldInstances.find((f: QvField) => f.name === "Scenegraph").blocks[0];
    expect(root.name).toBe("Root");
    expect(root.type).toBe("");
    // Block 1 has no template and is skipped; block 3 is not a "Block" and ends the tree.
    expect(root.blocks.map((b: QvBlock) => b.id)).toEqual(["b-cam", "b-mesh2"]);
    const cam = root.blocks[0];
    expect(cam.getNameFieldValue()).toBe("Cam");
    expect(cam.getActiveFieldValue()).toBe(true);
    const mesh = cam.blocks[0];
    expect(mesh.type).toBe("Mesh");
    expect(mesh.parent).toBe(cam);
    expect(mesh.getRoot()).toBe(root);
    expect(mesh.getField("Transform")!.value).toEqual({ position: { x: 1, y: 2, z: 3 } });
    expect(mesh.getField("Material")!.value.name).toBe("Red");
    expect(mesh.getField("Active")).toBeDefined();
    expect(root.findBlock("b-mesh")).toBe(mesh);
    expect(root.getDescendantBlocks().map((b: QvBlock) => b.id)).toEqual(["b-cam", "b-mesh", "b-mesh2"]);
    expect(cam.scripts).toHaveLength(1);
    const att = cam.scripts[0];
    expect(att.id).toBe("att-1");
    expect(att.item.value).toBe("s9");
    expect(att.fields.map((f: any) => [f.name, f.value, f.displayName])).toEqual([
      ["cam_rotationSpeed", 4, "Cam Rotation Speed"],
      ["label", "x", "Label"],
    ]);
    // Templates are sorted by display name.
    expect(r.fieldInstances.find((f: QvField) => f.name === "Scenegraph").templates.map((t: any) => t.typeName)).toEqual(["Camera", "Mesh"]);
  });

  it("reads graph nodes with positions and slots, and connections", () => {
    const { repo } = setup();
    const r = repo.prepareItem(sceneRecord());
    const g = r.fieldInstances.find((f: QvField) => f.name === "NodeGraph");
    expect(g.blocks).toHaveLength(1);
    expect([g.blocks[0].posX, g.blocks[0].posY, g.blocks[0].inputs, g.blocks[0].getField("Strength")!.value]).toEqual([40, 0, ["in"], 2]);
    expect(g.connections).toHaveLength(1);
    expect(g.connections[0]).toMatchObject({ srcNode: "g1", destSlot: "in" });
  });

  it.each([
    ["cam_rotationSpeed", "Cam Rotation Speed"],
    ["speed", "Speed"],
    ["maxHP", "Max HP"],
    ["a_b_c", "A BC"],
  ])("script field %s shows as %s", (name, shown) => {
    expect(scriptFieldDisplayName(name)).toBe(shown);
  });
});

describe("change tracking", () => {
  it("emits field changes only for different values and marks dirty once", () => {
    const { repo, events, names } = setup();
    const r = repo.prepareItem(sceneRecord());
    const mesh = r.fieldInstances.find((f: QvField) => f.name === "Scenegraph").blocks[0].blocks[0].blocks[0];
    const t = mesh.getField("Transform");
    t.value = { position: { x: 1, y: 2, z: 3 } };
    expect(events).toEqual([]);
    t.value = { position: { x: 1, y: 2, z: 4 } };
    t.value = { position: { x: 1, y: 2, z: 5 } };
    expect(names()).toEqual(["qv:itemRepo:itemBecameDirty", "qv:itemRepo:fieldChanged", "qv:itemRepo:fieldChanged"]);
    const change = events[1][1];
    expect(change).toMatchObject({ type: "blockFieldSetValue", itemId: "s1", elementId: "b-mesh", prop: "value", field: "Transform" });
    expect(change.oldValue).toEqual({ position: { x: 1, y: 2, z: 3 } });
    expect(r.isDirty).toBe(true);
  });

  it("tracks top-level fields and links, and treats an item replaced by its id as no dirtying change", () => {
    const { repo, events, names } = setup();
    const r = repo.prepareItem(sceneRecord());
    const env = r.fieldInstances.find((f: QvField) => f.name === "Environment");
    env.value = "m1";
    expect(names()).toEqual(["qv:itemRepo:fieldChanged", "qv:itemRepo:linkChanged"]);
    expect(events[0][1]).toMatchObject({ type: "itemFieldSetValue", elementId: undefined, isLink: true });
    expect(r.isDirty).toBeUndefined();
    expect(repo.undoManager.undoSteps).toHaveLength(0);
    r.fieldInstances[0].value = "Other";
    expect(r.isDirty).toBe(true);
    expect(repo.undoManager.undoSteps).toHaveLength(1);
  });

  it("keeps animated values out of dirtiness and undo", () => {
    const { repo, events } = setup();
    const r = repo.prepareItem(sceneRecord());
    const count = r.fieldInstances.find((f: QvField) => f.name === "Count");
    count.animatedValue = 9;
    expect(count.value).toBe(9);
    expect(unwrap(count).internalValue).toBe(0);
    expect(events.map((e) => e[0])).toEqual(["qv:itemRepo:fieldChanged"]);
    expect(events[0][1].prop).toBe("animatedValue");
    expect(r.isDirty).toBeUndefined();
    expect(repo.undoManager.undoSteps).toHaveLength(0);
    count.value = 3;
    expect(count.value).toBe(9);
    count.animatedValue = undefined;
    expect(count.value).toBe(3);
  });

  it("reports array writes and splices on the block, list and script arrays", () => {
    const { repo, events, names } = setup();
    const r = repo.prepareItem(sceneRecord());
    r.isDirty = true;
    const root = r.fieldInstances.find((f: QvField) => f.name === "Scenegraph").blocks[0];
    const cam = root.blocks[0];
    const block = new QvBlock("Camera", "b-new");
    cam.blocks.push(block);
    expect(events[0][0]).toBe("qv:itemRepo:blockAdded");
    expect(events[0][1]).toMatchObject({ type: "arraySetValue", elementId: "b-cam", position: 1 });
    // The new block is tracked too.
    events.length = 0;
    cam.blocks[1].isExpanded = true;
    expect(names()).toEqual(["qv:itemRepo:fieldChanged", "qv:itemRepo:linkChanged"]);
    events.length = 0;
    const removed = cam.blocks.splice(0, 1);
    expect(removed[0].id).toBe("b-mesh");
    expect(events[0]).toEqual(["qv:itemRepo:blockDeleted", expect.objectContaining({ type: "arraySpliceRemove", start: 0, length: 1 })]);
    expect(events[0][1].elementsToDelete[0].id).toBe("b-mesh");
    expect(cam.blocks.map((b: QvBlock) => b.id)).toEqual(["b-new"]);
    events.length = 0;
    cam.blocks.splice(0, 1, removed[0]);
    expect(events.map((e) => [e[0], e[1].type])).toEqual([["qv:itemRepo:blockAdded", "arraySpliceAdd"]]);
    const list = r.fieldInstances.find((f: QvField) => f.name === "L");
    events.length = 0;
    list.blocks.splice(1, 1);
    expect(names()).toEqual(["qv:itemRepo:listEntryDeleted"]);
    events.length = 0;
    cam.scripts[0].fields[0].value = 8;
    cam.scripts[0].item.value = "s10";
    expect(events.map((e) => [e[0], e[1].elementId])).toEqual([
      ["qv:itemRepo:scriptFieldChanged", "att-1"],
      ["qv:itemRepo:scriptItemChanged", "att-1"],
    ]);
  });

  it("recomputes conditions when a sibling changes", () => {
    const { repo, events } = setup();
    const r = repo.prepareItem({
      _id: "c",
      fields: [
        attr("Mode", "a"),
        attr("OnlyB", 0, { if: { Mode: "b" } }),
        attr("Either", 0, { if: { $or: [{ Mode: "a" }, { Mode: "c" }] } }),
        attr("Set", 0, { if: { Mode: { $isset: true } } }),
      ],
      attributes: {},
      links: [],
    });
    const hidden = () => r.fieldInstances.map((f: QvField) => f.hidden);
    expect(hidden()).toEqual([false, true, false, false]);
    r.fieldInstances[0].value = "b";
    expect(hidden()).toEqual([false, false, true, false]);
    r.fieldInstances[0].value = "";
    expect(hidden()).toEqual([false, true, true, true]);
    expect(events.filter((e) => e[0] === "qv:field:hiddenChanged").map((e) => e[1][1])).toEqual([false, true, true, true]);
  });

  it("applies declared script fields with their types", () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const { repo } = setup();
    const r = repo.prepareItem(sceneRecord());
    const att = r.fieldInstances.find((f: QvField) => f.name === "Scenegraph").blocks[0].blocks[0].scripts[0];
    applyScriptFieldDefinitions(att, [
      { name: "enabled", type: "bool" },
      { name: "cam_rotationSpeed", type: "number", typeparams: "0, 10", order: 0 },
      { name: "label", type: "vector", defaultValue: "d", order: 2 },
      { name: "count", type: "number", defaultValue: "7", order: 1 },
    ]);
    expect(att.fields.map((f: any) => [f.name, f.datatype, f.value])).toEqual([
      ["cam_rotationSpeed", "Float", 4],
      ["enabled", "Boolean", false],
      ["count", "Float", 7],
      ["label", "String", "x"],
    ]);
    expect([att.fields[0].minValue, att.fields[0].maxValue]).toEqual([0, 10]);
    expect(console.log).toHaveBeenCalledWith("Unknown script field type: vector");
  });
});

describe("undo snapshots", () => {
  it("rolls values and block lists back to the snapshot", () => {
    const { repo, events } = setup();
    const r = repo.prepareItem(sceneRecord());
    const root = r.fieldInstances.find((f: QvField) => f.name === "Scenegraph").blocks[0];
    const cam = root.blocks[0];
    repo.undoManager.disable();
    const key = repo.undoManager.createSnapshot();
    r.fieldInstances[0].value = "Changed";
    r.fieldInstances[1].animatedValue = 99;
    cam.getField("Name").value = "Moved";
    const mesh2 = root.blocks.splice(1, 1)[0];
    root.blocks.push(new QvBlock("Camera", "clone"));
    expect(repo.undoManager.undoSteps).toHaveLength(0);
    events.length = 0;
    repo.undoManager.rollbackFromSnapshot(key);
    expect(r.fieldInstances[0].value).toBe("Hello");
    expect(r.fieldInstances[1].value).toBe(0);
    expect(cam.getField("Name").value).toBe("Cam");
    expect(root.blocks.map((b: QvBlock) => b.id)).toEqual(["b-cam", "b-mesh2"]);
    expect(unwrap(root.blocks[1])).toBe(unwrap(mesh2));
    const kinds = events.map((e) => e[0]);
    expect(kinds).toContain("qv:itemRepo:blockDeleted");
    expect(kinds).toContain("qv:itemRepo:blockAdded");
  });
});

describe("records on the catalogue's definitions", () => {
  it("expands the scene's field sets inside its node types", async () => {
    const { getDatatypeByName } = await import("./datatypes");
    const type = getDatatypeByName("Scene", true)!;
    const { repo } = setup();
    const r = repo.prepareItem({
      _id: "scene",
      type: "Scene",
      fields: type.fields,
      fieldSets: type.fieldSets,
      attributes: {
        "Scenegraph[0]#usage": "Block",
        "Scenegraph[0]#type": "Mesh",
        "Scenegraph[0]#id": "n1",
        "Scenegraph[0]->Name": "Rock",
        "Scenegraph[0]->Transform": { position: { x: 0, y: 1, z: 0 } },
      },
      links: [{ to: "m1", usage: "Scenegraph[0]->Mesh", stopRecursion: true }],
    });
    const mesh = r.fieldInstances.find((f: QvField) => f.name === "Scenegraph").blocks[0].blocks[0];
    const names = mesh.fields.map((f: QvField) => f.name);
    for (const expected of ["Name", "Transform", "Active", "Mesh", "OriginMode"]) expect(names).toContain(expected);
    expect(names).not.toContain("FieldSet");
    expect(mesh.getField("Mesh").value).toBe("m1");
    expect(mesh.getNameFieldValue()).toBe("Rock");
  });
});
