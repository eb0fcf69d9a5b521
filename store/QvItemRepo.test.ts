import { afterEach, describe, expect, it, vi } from "vitest";
import { gzipSync } from "node:zlib";
import { QvEventEmitter } from "./QvEventEmitter";
import { QvItemRepo } from "./QvItemRepo";
import { PackageStore } from "./PackageTools";
import { LoaderException } from "./exceptions";
import { writePackage } from "./test-support/packageWriter";
import { ids, sampleProject, scriptText } from "./test-support/sampleProject";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function newRepo() {
  const bus = new QvEventEmitter();
  const repo = new QvItemRepo({ eventBus: bus });
  repo.packageStore = new PackageStore();
  return { bus, repo };
}

function serve(bytes: Uint8Array, status = 200) {
  vi.stubGlobal("fetch", vi.fn(async () => new Response(status === 200 ? new Blob([bytes as Uint8Array<ArrayBuffer>]) : "nope", { status })));
}

async function mounted() {
  const ctx = newRepo();
  serve(writePackage(sampleProject()));
  expect(await ctx.repo.loadPackage("./data.pkg")).toBe("root");
  return ctx;
}

const rid = (id: string) => `root/${id}`;

describe("QvItemRepo", () => {
  it("mounts a package and answers for every item, linked or not", async () => {
    const { repo } = await mounted();
    expect(repo.mountedPackage).toMatchObject({ _id: "root", name: "Root package", type: "Package", packageType: "Project" });
    expect(repo.mountedPackage!.packageContent._id).toBe(rid(ids.project));
    for (const id of Object.keys(sampleProject().items)) {
      const found = await repo.findLoadedItem(rid(id));
      expect(found?._id).toBe(rid(id));
      expect(found?.instanceId).toBeDefined();
    }
    const unlinked = await repo.loadAdditionalItem(rid(ids.unlinked));
    expect(unlinked.name).toBe("jingle");
    // The store holds its own copy of the records.
    expect(repo.packageStore.getItemFromCache(rid(ids.unlinked))).not.toBe(unlinked);
  });

  it("loads the root item with its link tree, prepared bottom-up", async () => {
    const { repo, bus } = await mounted();
    const loaded = vi.fn();
    bus.$on("qv:itemRepo:itemLoaded", loaded);
    const reports: any[] = [];
    const root = await repo.loadItemRecursive("root", false, false, undefined, (p) => reports.push(p));
    expect(loaded).toHaveBeenCalledTimes(1);
    expect(root).toBe(repo.activeItem);
    expect(repo.rootItemId).toBe("root");
    expect(root.packageType).toBe("Project");
    expect(root.readOnly && root.isPackaged).toBe(true);
    const project = root.packageContent;
    expect(project.packageItem).toBe(root);
    const scene = project.fieldInstances.find((f: any) => f.name === "Scenes").blocks[0].getField("Scene").value;
    expect(scene._id).toBe(rid(ids.scene));
    expect(scene.isPackaged).toBe(true);
    const sphere = scene.fieldInstances[0].blocks[0].blocks[0].blocks[0];
    expect(sphere.getField("Material").value.links[0].item.name).toBe("title");
    expect(reports.map((r) => [r.phase, r.percent])).toEqual([["Fetching metadata", 1], ["Preparing data", 100]]);
    expect(reports[0]).toMatchObject({ bytesTotal: 0, bytesLoaded: 0 });
    // Loading again gives fresh content copies, marked the same way.
    const again = await repo.loadItemRecursive("root");
    expect(again.packageContent).not.toBe(project);
    expect(again.packageContent.packageItem).toBe(again);
    expect(again.packageContent.links[0].item.isPackaged).toBe(true);
    expect(loaded).toHaveBeenCalledTimes(2);
  });

  it("hands out object URLs for package files only", async () => {
    const { repo } = await mounted();
    expect(repo.createPackageItemUrl(rid(ids.material))).toBeUndefined();
    const url = repo.createPackageItemUrl(rid(ids.script))!;
    expect(url).toMatch(/^blob:/);
    const { resolveObjectURL } = await import("node:buffer");
    expect(await resolveObjectURL(url)!.text()).toBe(scriptText);
    repo.revokePackageItemUrl(url);
    expect(resolveObjectURL(url)).toBeUndefined();
  });

  it.each([
    ["/resources/textures/title", ids.image],
    ["resources/textures/title", ids.image],
    ["resources/../resources/textures/title", ids.image],
    ["resources/scripts/../scripts/spin", ids.script],
    ["resources/jingle", ids.unlinked],
    ["Main", ids.scene],
  ])("resolves %s against the project's folder", async (path, id) => {
    const { repo } = await mounted();
    await repo.loadItemRecursive("root");
    expect(repo.resolveRelativePath(path, "root")).toBe(rid(id));
    expect(repo.resolvedPaths.get(`root#${path}`)).toBe(rid(id));
  });

  it.each([
    ["/nothing/title", /no folder "nothing"/],
    ["resources/textures/nothing", /no item "nothing"/],
    ["../../title", /no parent folder/],
  ])("fails to resolve %s", async (path, message) => {
    const { repo } = await mounted();
    await repo.loadItemRecursive("root");
    expect(() => repo.resolveRelativePath(path)).toThrow(message);
  });

  it("resolves relative to another item's folder", async () => {
    const { repo } = await mounted();
    expect(repo.resolveRelativePath("../textures/title", rid(ids.script))).toBe(rid(ids.image));
  });

  it("traverses every reachable id once", async () => {
    const { repo } = await mounted();
    await repo.loadItemRecursive("root");
    const seen: string[] = [];
    await repo.traverseItems((r) => void seen.push(r._id));
    expect(seen).toEqual(["root", rid(ids.project), rid(ids.scene), rid(ids.script), rid(ids.material), rid(ids.image)]);
  });

  it("renames every loaded copy", async () => {
    const { repo, bus } = await mounted();
    await repo.loadItemRecursive("root");
    bus.$emit("qv:item:rename", { id: rid(ids.material), newName: "Blue" });
    const copies = [...repo.loadedItems.get(rid(ids.material))!.values()];
    expect(copies.length).toBeGreaterThan(1);
    expect(copies.every((r) => r.name === "Blue")).toBe(true);
  });

  it("fails to load an unknown item with a loader exception", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { repo } = await mounted();
    await expect(repo.loadItemRecursive("nope")).rejects.toThrow(LoaderException);
    await expect(repo.loadItemRecursive("nope")).rejects.toThrow("ItemRepo: Unable to load item nope");
    await expect(repo.loadAdditionalItem("nope")).rejects.toThrow("ItemRepo: Unable to load additional item!");
  });

  it.each([
    ["an HTTP error", () => serve(new Uint8Array(0), 404), /HTTP 404/],
    ["a bad package", () => serve(new Uint8Array([...new TextEncoder().encode("OSTRPACK"), 2, 0, 0, 0, 123, 125, ...gzipSync("{}")])), /Invalid package header|root id/],
  ])("leaves nothing mounted after %s", async (_name, stub, message) => {
    const { repo } = newRepo();
    stub();
    await expect(repo.loadPackage("./data.pkg")).rejects.toThrow(message);
    expect(repo.mountedPackage).toBeNull();
    expect(repo.packageStore.getItems().size).toBe(0);
    expect(repo.additionalLoadedItems.size).toBe(0);
  });
});
