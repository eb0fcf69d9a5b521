import { describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import { copyJson, parsePackage, PackageStore, expandLinks } from "./PackageTools";
import { assemblePackage, gzipBody, packageFromBody, writePackage } from "./test-support/packageWriter";
import { ids, sampleProject, scriptText, imageBytes } from "./test-support/sampleProject";

const enc = new TextEncoder();
const dec = new TextDecoder();

function bodyOf(metadata: unknown, folders: unknown = [], data = "") {
  const m = JSON.stringify(metadata);
  const f = JSON.stringify(folders);
  return { header: { root: "r", metadataSize: enc.encode(m).length, foldersSize: enc.encode(f).length }, body: m + f + data };
}

const rec = (links: { to: string; usage: string }[] = [], extra: object = {}) => ({ name: "x", folder: { _id: "f" }, links, ...extra });

describe("parsePackage", () => {
  it.each(["native", "pako"] as const)("reads the sample project (%s gunzip)", async (engine) => {
    const pkg = writePackage(sampleProject());
    const parsed = await parsePackage(pkg, "root", { gunzip: engine });
    const p = `root/${ids.project}`;
    expect(parsed.header.root).toBe(p);
    expect(Object.keys(parsed.metadata)).toHaveLength(6);
    const scene = parsed.metadata[`root/${ids.scene}`];
    expect(scene._id).toBe(`root/${ids.scene}`);
    expect(scene.folder._id).toBe(`root:${ids.fRoot}`);
    expect(scene.links[1].to).toBe(`root/${ids.material}`);
    // The stored records keep their links unexpanded.
    expect(scene.links[1].item).toBeUndefined();
    expect(dec.decode(parsed.files.get(`root/${ids.script}`))).toBe(scriptText);
    expect([...parsed.files.get(`root/${ids.image}`)!]).toEqual([...imageBytes]);
    // Files are views of the body, not copies.
    expect(parsed.files.get(`root/${ids.image}`)!.buffer).toBe(parsed.body.buffer);
    expect(parsed.files.has(`root/${ids.material}`)).toBe(false);
    // An unlinked item is in metadata and files but not in the root tree.
    expect(parsed.files.has(`root/${ids.unlinked}`)).toBe(true);
    expect(JSON.stringify(parsed.rootItem)).not.toContain(ids.unlinked);
    // Hashes are those of the file bytes.
    for (const [id, bytes] of parsed.files) {
      expect(parsed.metadata[id].hash).toBe(createHash("sha256").update(bytes).digest("hex"));
    }
  });

  it("expands the link tree with independent copies per path", async () => {
    const parsed = await parsePackage(writePackage(sampleProject()), "root");
    const scene = parsed.rootItem.links[0].item;
    expect(scene._id).toBe(`root/${ids.scene}`);
    const m1 = scene.links[1].item;
    const m2 = scene.links[2].item;
    expect(m1._id).toBe(`root/${ids.material}`);
    expect(m2._id).toBe(m1._id);
    expect(m1).not.toBe(m2);
    expect(m1.links[0].item._id).toBe(`root/${ids.image}`);
    m1.name = "changed";
    expect(m2.name).toBe("Red");
    expect(parsed.metadata[`root/${ids.material}`].name).toBe("Red");
  });

  it("reads file bytes from offset and size only, whatever the order, and ignores the magic", async () => {
    const data = "BBBBAAA";
    const { header, body } = bodyOf({
      r: rec([], { filesize: 3, packageFileOffset: 4 }),
      s: rec([], { filesize: 4, packageFileOffset: 0 }),
      t: rec([], { filesize: 0, packageFileOffset: 2 }),
      u: rec([], { packageFileOffset: 1 }),
    }, [], data);
    const pkg = packageFromBody(header, body);
    pkg.set(enc.encode("NOTMAGIC"), 0);
    const parsed = await parsePackage(pkg, "p");
    expect(dec.decode(parsed.files.get("p/r"))).toBe("AAA");
    expect(dec.decode(parsed.files.get("p/s"))).toBe("BBBB");
    expect([...parsed.files.keys()].sort()).toEqual(["p/r", "p/s"]);
  });

  it("stops expanding a cycle at an id already on the path", async () => {
    const { header, body } = bodyOf({
      r: rec([{ to: "a", usage: "A" }]),
      a: rec([{ to: "b", usage: "B" }]),
      b: rec([{ to: "a", usage: "Back" }, { to: "r", usage: "Root" }]),
    });
    const parsed = await parsePackage(packageFromBody(header, body), "p");
    const b = parsed.rootItem.links[0].item.links[0].item;
    expect(b._id).toBe("p/b");
    expect(b.links[0].to).toBe("p/a");
    expect(b.links[0].item).toBeUndefined();
    expect(b.links[1].item).toBeUndefined();
  });

  it("copies records as plain data, a \"__proto__\" key included", () => {
    const record = JSON.parse('{"a":[1,{"b":null}],"__proto__":{"polluted":true}}');
    const copy = copyJson(record);
    expect(copy).toEqual(record);
    expect(copy.a).not.toBe(record.a);
    expect(Object.getPrototypeOf(copy)).toBe(Object.prototype);
    expect((copy as any).polluted).toBeUndefined();
    expect(Object.keys(copy)).toEqual(["a", "__proto__"]);
  });

  it("refuses a link tree that would explode into copies", () => {
    // 20 layers, each node linked twice to the next: 2^20 paths.
    const metadata: Record<string, any> = {};
    for (let i = 0; i < 20; i++) {
      metadata[`n${i}`] = rec([{ to: `n${i + 1}`, usage: "L" }, { to: `n${i + 1}`, usage: "R" }], { _id: `n${i}` });
    }
    metadata.n20 = rec([], { _id: "n20" });
    for (const r of Object.values(metadata)) r._id ??= "";
    expect(() => expandLinks(metadata.n0, metadata)).toThrow(/expands to more than/);
  });

  const validBody = bodyOf({ r: rec() });
  const cases: [string, () => Uint8Array, RegExp][] = [
    ["a file shorter than its header length", () => enc.encode("OSTRPACK\x05"), /truncated/],
    ["a negative header length", () => assemblePackage(enc.encode("{}"), gzipBody(validBody.body), -5), /negative/],
    ["an oversized header length", () => assemblePackage(enc.encode("{}"), new Uint8Array(0), 1 << 30), /header is truncated/],
    ["a truncated header", () => assemblePackage(enc.encode('{"root":'), new Uint8Array(0)), /Invalid JSON in package header/],
    ["invalid JSON in the header", () => assemblePackage(enc.encode("{root}"), gzipBody(validBody.body)), /Invalid JSON in package header/],
    ["invalid JSON in the metadata", () => packageFromBody({ root: "r", metadataSize: 5, foldersSize: 2 }, "{abc}[]"), /Invalid JSON in package metadata/],
    ["invalid JSON in the folders", () => packageFromBody({ root: "r", metadataSize: 2, foldersSize: 3 }, "{}[x]"), /Invalid JSON in package folders/],
    ["sizes past the body", () => packageFromBody({ root: "r", metadataSize: 200, foldersSize: 2 }, "{}[]"), /shorter than its metadata/],
    ["a body that is not gzip", () => assemblePackage(enc.encode(JSON.stringify(validBody.header)), enc.encode("plain text, not compressed")), /not gzip data: incorrect header check/],
    ["a corrupt deflate stream", () => {
      const z = gzipBody(validBody.body);
      z[10] ^= 0xff;
      z[12] ^= 0xff;
      return assemblePackage(enc.encode(JSON.stringify(validBody.header)), z);
    }, /cannot be decompressed/],
    ["a truncated gzip body", () => {
      const z = gzipBody("x".repeat(5000) + validBody.body);
      return assemblePackage(enc.encode(JSON.stringify(validBody.header)), z.subarray(0, z.length - 9));
    }, /truncated or damaged/],
    ["a gzip body cut inside its data", () => {
      const z = gzipBody("x".repeat(5000) + validBody.body);
      // Keep a plausible trailer after the cut.
      const cut = new Uint8Array([...z.subarray(0, 12), ...z.subarray(z.length - 8)]);
      return assemblePackage(enc.encode(JSON.stringify(validBody.header)), cut);
    }, /cannot be decompressed: gzip body (is truncated|is invalid|does not match)/],
    ["an impossible declared size", () => {
      const z = gzipBody(validBody.body);
      new DataView(z.buffer).setUint32(z.length - 4, 0xfffffff0, true);
      return assemblePackage(enc.encode(JSON.stringify(validBody.header)), z);
    }, /impossible for \d+ compressed bytes/],
    ["a missing root record", () => { const b = bodyOf({ other: rec() }); return packageFromBody(b.header, b.body); }, /no record for its root item p\/r/],
    ["a record without folder", () => { const b = bodyOf({ r: { links: [] } }); return packageFromBody(b.header, b.body); }, /record r has no folder/],
    ["a record without links", () => { const b = bodyOf({ r: { folder: { _id: "f" } } }); return packageFromBody(b.header, b.body); }, /record r has no links/],
    ["a dangling link from the root", () => { const b = bodyOf({ r: rec([{ to: "gone", usage: "Scene" }]) }); return packageFromBody(b.header, b.body); }, /points to missing item p\/gone/],
    ["a file range past the end of the body", () => { const b = bodyOf({ r: rec([], { filesize: 10, packageFileOffset: 2 }) }, [], "12345"); return packageFromBody(b.header, b.body); }, /runs past the end/],
  ];
  it.each(cases)("rejects %s with a named cause", async (_name, make, message) => {
    const error = await parsePackage(make(), "p").then(() => null, (e) => e);
    expect(error?.message).toMatch(message);
    if (process.env.SHOW_ERRORS) console.log(error.message);
  });
});

describe("PackageStore", () => {
  it.each(["region", "file"] as const)("mounts records, files and folders with prefixed ids and finds them (%s blobs)", async (mode) => {
    const parsed = await parsePackage(writePackage(sampleProject()), "root");
    const store = new PackageStore();
    store.blobMode = mode;
    store.addPackageToCache("root", parsed);
    expect(store.getItemFromCache("root")).toBe(parsed.rootItem);
    expect(store.getItemFromCache(`root/${ids.material}`)!.name).toBe("Red");
    const file = store.getFileFromCache(`root/${ids.script}`)!;
    expect(file.mimeType).toBe("text/x-lua");
    expect(file.blob.type).toBe("text/x-lua");
    expect(file.itemName).toBe("spin");
    expect(await file.blob.text()).toBe(scriptText);
    expect(new Uint8Array(await store.getFileFromCache(`root/${ids.image}`)!.blob.arrayBuffer())).toEqual(imageBytes);
    expect(store.getFolder(`root:${ids.fTextures}`)!.parent).toBe(`root:${ids.fResources}`);
    expect(store.findFolder("textures", `root:${ids.fResources}`)!._id).toBe(`root:${ids.fTextures}`);
    expect(store.findItem("title", `root:${ids.fTextures}`)!._id).toBe(`root/${ids.image}`);
    expect(store.findItem("title", `root:${ids.fResources}`)).toBeUndefined();
  });
});
