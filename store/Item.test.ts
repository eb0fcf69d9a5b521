import { describe, expect, it, vi } from "vitest";
import { Item, ListEntry, type ItemEngine } from "./Item";
import { QvEventEmitter } from "./QvEventEmitter";
import { QvItemRepo } from "./QvItemRepo";
import {
  ItemStateAlive as A, ItemStateCreated as C, ItemStateFinished as F, ItemStateNone as N, ItemStateError as E,
  LodModeOnlyHighestLod, LodModeOnlyLowestLod, itemStateToString,
} from "./constants";
import { getDatatypeByName } from "./datatypes";

function engine(extra: Partial<ItemEngine> = {}) {
  const bus = new QvEventEmitter();
  const listeners = new Map<string, { id: string; func: any }>();
  let n = 0;
  const e = {
    eventBus: bus,
    defaultLodMode: 0,
    itemRepo: new QvItemRepo({ eventBus: bus }),
    addUpdateListener: (id: string, func: any) => {
      const key = `k${n++}`;
      listeners.set(key, { id, func });
      return key;
    },
    removeUpdateListener: (key: string) => void listeners.delete(key),
    fire: (id: string, field: string, value: any) => {
      for (const l of listeners.values()) if (l.id === id) l.func(field, value, "x");
    },
    listeners,
    ...extra,
  };
  return e;
}

const record = (extra: object = {}) => ({ _id: "i1", name: "I", fieldInstances: [], links: [], ...extra });

class Parent extends Item {
  children: any[] = [];
  override _enumerateChildren() {
    return this.children;
  }
}

function withState(e: any, s: number, children: any[] = []) {
  const it = new Parent(record(), e);
  (it as any)._state = s;
  it.children = children;
  return it;
}

describe("Item", () => {
  it.each([
    [null, "Item is null or incomplete!"],
    [{ _id: "x", links: [] }, "Item is null or incomplete!"],
    [{ _id: "x", fieldInstances: {}, links: [] }, "Items fieldInstances property is not an array!"],
    [{ _id: "x", fieldInstances: [], links: 3 }, "Items links property is not an array!"],
  ])("refuses an incomplete record %#", (r, text) => {
    expect(() => new Item(r as any, null)).toThrow(text);
  });

  it("orders level-of-detail files lowest detail first and starts by mode", () => {
    const r = record({ filesize: 10, hash: "h", attachments: [{ name: "lod", queryParam: 1, hash: "h1" }, { name: "lod", queryParam: 2, hash: "h2" }, { name: "thumb", queryParam: 3, hash: "t" }, { name: "lod", hash: "x" }] });
    const e = engine();
    const low = new Item(r, e, null, LodModeOnlyLowestLod);
    expect(low.lodLevels.map((l) => l.index)).toEqual([2, 1, -1]);
    expect(low.lodLevels[2]).toEqual({ type: "item", index: -1, hash: "h" });
    expect(low.activeLodLevel).toBe(0);
    expect(low.hasMoreLodLevels()).toBe(true);
    expect(new Item(r, e, null, LodModeOnlyHighestLod).activeLodLevel).toBe(2);
    // Mode 0 takes the engine's default.
    const byDefault = new Item(r, engine({ defaultLodMode: LodModeOnlyHighestLod }), null, 0);
    expect([byDefault.lodMode, byDefault.activeLodLevel]).toEqual([LodModeOnlyHighestLod, 2]);
    const single = new Item(record({ filesize: 5, hash: "h" }), e);
    expect(single.lodLevels).toHaveLength(1);
    expect(single.hasMoreLodLevels()).toBe(false);
    expect(new Item(record(), e).lodLevels).toEqual([]);
  });

  it("announces every state assignment, also of the same value", () => {
    const e = engine();
    const seen = vi.fn();
    e.eventBus.$on("qv:item:stateChanged", seen);
    const it = new Item(record(), e);
    expect(it.state).toBe(N);
    it.state = A;
    it.state = A;
    expect(seen).toHaveBeenCalledTimes(2);
    expect(seen.mock.calls[0][0].item).toBe(it);
    expect(itemStateToString(E)).toBe("Error");
    expect(itemStateToString(9)).toBe("<unknown(9)>");
  });

  const stateCases: [string, number, number[], number][] = [
    ["Alive with a child Created", A, [C], C],
    ["Alive with children Alive and Finished", A, [A, F], A],
    ["Finished with children Finished", F, [F, F], F],
    ["Finished with a child Alive", F, [A, F], A],
    ["Finished with a child None", F, [N], C],
    ["Created with children Finished", C, [F], C],
    ["Error whatever the children", E, [N], E],
  ];
  it.each(stateCases)("aggregates %s", (_n, own, children, expected) => {
    const e = engine();
    const it = withState(e, own, children.map((s) => withState(e, s)));
    expect(it.getState()).toBe(expected);
  });

  it("counts records to load as None, other records and id texts as finished, and builds the info tree", () => {
    const e = engine();
    const it = withState(e, F, ["some-id", { _id: "r1" }]);
    expect(it.getState()).toBe(F);
    const grand = withState(e, A);
    it.children = [{ _id: "r2", load: true }, withState(e, F, [grand])];
    const info: any[] = [];
    expect(it.getState(info)).toBe(C);
    expect(info).toHaveLength(1);
    expect(info[0]).toMatchObject({ item: it, ownState: F, state: C });
    expect(info[0].children.map((c: any) => [c.item._id ?? c.item.getId(), c.state])).toEqual([["r2", N], ["i1", A]]);
    expect(info[0].children[0].item).toEqual({ _id: "r2", name: "r2", type: "Unknown" });
    expect(info[0].children[1].children[0].item).toBe(grand);
  });

  it("reads and writes fields and links", () => {
    const e = engine();
    const repo = e.itemRepo as QvItemRepo;
    const rec = repo.prepareItem({
      _id: "i1",
      fields: [{ type: "Attribute", name: "Speed", defaultValue: 1 }, { type: "Attribute", name: "Later", displayName: "Later on" }],
      attributes: { Speed: 2 },
      links: [{ usage: "Material", to: "m0" }],
      properties: { vertexCount: 12 },
    });
    const it = new Item(rec, e);
    const changes = vi.fn();
    e.eventBus.$on("qv:itemRepo:fieldChanged", changes);
    expect(it.getFieldValue("Speed")).toBe(2);
    it.setFieldValue("Speed", 3);
    expect(changes).toHaveBeenCalledTimes(1);
    it.setFieldValue("Free", 5);
    expect(it.getField("Free")).toEqual({ name: "Free", value: 5 });
    // Later is among the definitions but not instantiated: it is created from its definition, tracked.
    rec.fieldInstances.splice(1, 1);
    it.setFieldValueDefault("Later", 7);
    it.setFieldValueDefault("Later", 8);
    expect(it.getField("Later").displayName).toBe("Later on");
    expect(it.getFieldValue("Later")).toBe(7);
    it.setFieldValue("Later", 9);
    expect(changes).toHaveBeenCalledTimes(2);
    expect(it.getPropValue("vertexCount")).toBe(12);
    const m = { _id: "m1" };
    vi.spyOn(console, "warn").mockImplementation(() => {});
    it.setFieldAndLinkValues({ Material: m, Nope: 1 });
    expect(it.getLink("Material")).toMatchObject({ to: "m1", item: m });
    expect(console.warn).toHaveBeenCalledWith("Link or field not found: Nope");
    it.setLinkItem("Env", { _id: "e1" });
    expect(it.getLinkItemId("Env")).toBe("e1");
    it.setLinkItemDefault("Env", { _id: "e2" });
    expect(it.getLinkItemId("Env")).toBe("e1");
    expect(it.getFieldValueVec3("Missing").toArray()).toEqual([0, 0, 0]);
  });

  it("routes update listeners and reference updates", () => {
    const e = engine();
    class Watching extends Item {
      seen: any[] = [];
      override updateEvent(field: string, value: any) {
        if (value === "bad") throw new Error("bad");
        this.seen.push([field, value]);
      }
    }
    const it = new Watching(record(), e);
    const speed = vi.fn();
    it.listenUpdates("Speed", speed);
    e.fire("i1", "Speed", 4);
    expect(it.seen).toEqual([["Speed", 4]]);
    expect(speed).toHaveBeenCalledWith(4);
    vi.spyOn(console, "error").mockImplementation(() => {});
    e.fire("i1", "Other", "bad");
    expect(console.error).toHaveBeenCalledWith("Error in Item.updateEvent(): ", "i1", expect.any(Error));
    const other = vi.fn();
    it.listenItemUpdates("b1", "Name", other, "b1");
    e.fire("b1", "Name", "x");
    it.removeItemUpdateListener("b1");
    e.fire("b1", "Name", "y");
    expect(other.mock.calls).toEqual([["x"]]);
    const refs = vi.fn();
    const l = it.listenReferenceUpdates(refs);
    it.updateReferences();
    e.eventBus.$emit("qv:item:referencesUpdated", "someone-else");
    it.stopListenReferenceUpdates(l);
    it.updateReferences();
    expect(refs).toHaveBeenCalledTimes(1);
  });
});

describe("ListEntry", () => {
  it("raises updates of its block and writes only changed values", async () => {
    const e = engine();
    const repo = e.itemRepo as QvItemRepo;
    const rec = repo.prepareItem({ _id: "p", fields: [{ type: "List", name: "L", fields: [{ type: "Attribute", name: "A" }] }], attributes: { "L[0]->A": 1 }, links: [] });
    const owner = new Item(rec, e);
    const block = owner.getFieldList("L")[0];
    expect(() => new ListEntry(owner, null as any, e)).toThrow("ListEntry: block is not defined.");
    const entry = new ListEntry(owner, block, e);
    const updates = vi.fn();
    entry.$on("qv:listentry:update", updates);
    e.fire(block.id, "A", 2);
    expect(updates).toHaveBeenCalledWith(entry, "A", 2);
    const changes = vi.fn();
    e.eventBus.$on("qv:itemRepo:fieldChanged", changes);
    entry.setFieldValue("A", 1);
    entry.setFieldValue("Nope", 1);
    expect(changes).not.toHaveBeenCalled();
    entry.setFieldValue("A", 5);
    expect(entry.getFieldValue("A")).toBe(5);
    expect(changes).toHaveBeenCalledTimes(1);
    entry.destroy();
    expect(e.listeners.size).toBe(1);
  });
});

describe("catalogue", () => {
  it("defaults fields and field sets and knows the content types", () => {
    expect(getDatatypeByName("Script")).toMatchObject({ contentTypes: ["text/x-lua"], fields: [], fieldSets: [] });
    expect(getDatatypeByName("Project")!.recursiveLoadStopsHere).toBe(true);
    expect(getDatatypeByName("Nope")).toBeUndefined();
    const prefab = getDatatypeByName("Prefab")!;
    const scene = getDatatypeByName("Scene")!;
    const solved = getDatatypeByName("Scene", true)!;
    expect(solved.fields).toEqual([...prefab.fields!, ...scene.fields!]);
    expect(solved.fieldSets).toEqual([...prefab.fieldSets!, ...scene.fieldSets!]);
    expect(solved.fields!.some((f) => f.name === "Scenegraph")).toBe(true);
  });
});
