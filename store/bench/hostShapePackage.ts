// Writes a package of the shape of the host's project package: 67 items
// (22 Mesh, 17 Image, 13 Audio, 5 Script, 3 Material, 2 HDR Image and one
// each of Project, Scene, Audio Collection, Composition, Variable Set),
// 59 files, 18 items reached by no link, 23 folders, a body of about 98 MB
// of which about 564 KB metadata, and about 77.5 MB on disk.
import { randomBytes } from "node:crypto";
import { writePackage } from "../test-support/packageWriter";

const hex = (n: number, tag: number) => (tag.toString(16).padStart(4, "0") + n.toString(16).padStart(20, "0")).slice(0, 24);

/** File bytes: random where the content is already compressed, 4-bit symbols elsewhere. */
function content(size: number, randomShare: number): Uint8Array {
  const out = new Uint8Array(size);
  const randomPart = Math.floor(size * randomShare);
  out.set(randomBytes(randomPart), 0);
  const rest = randomBytes(size - randomPart);
  for (let i = 0; i < rest.length; i++) out[randomPart + i] = rest[i] & 0x0f;
  return out;
}

function attributesOfSize(bytes: number, prefix: string): Record<string, unknown> {
  const attrs: Record<string, unknown> = {};
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const key = `${prefix}[${i}]->Transform`;
    const value = { position: { x: i * 0.5, y: 1.25, z: -i }, rotation: { x: 0, y: 0.7071, z: 0, w: 0.7071 }, scale: { x: 1, y: 1, z: 1 } };
    attrs[`${prefix}[${i}]#usage`] = "Block";
    attrs[`${prefix}[${i}]#type`] = "Mesh";
    attrs[`${prefix}[${i}]#id`] = hex(i, 0xb10c).slice(0, 12);
    attrs[`${prefix}[${i}]->Name`] = `Node ${i}`;
    attrs[key] = value;
    size += 250;
  }
  return attrs;
}

export function hostShapePackage(): Uint8Array {
  const folders: Record<string, any>[] = [];
  for (let i = 0; i < 23; i++) {
    folders.push({
      _id: hex(i, 0xf01d),
      name: i === 0 ? "Project" : `folder ${i}`,
      parent: i === 0 ? hex(999, 0xf01d) : hex(Math.floor((i - 1) / 3), 0xf01d),
      client: "c".repeat(24),
      location: "CHE",
      hideSize: false,
      hidden: false,
      immutable: false,
      acl: [],
      createdBy: "u".repeat(24),
      updatedBy: "u".repeat(24),
      createdAt: "2024-01-01T00:00:00.000Z",
      updatedAt: "2024-01-01T00:00:00.000Z",
      __v: 0,
      recalculateContentSize: false,
      contentSize: 1000,
    });
  }
  const kinds: [string, number, string, number, number][] = [
    // type, count, mime type, file size, random share
    ["Script", 5, "text/x-lua", 6000, 0],
    ["Mesh", 22, "model/gltf-binary", 2_600_000, 0.29],
    ["Image", 17, "image/png", 1_000_000, 1],
    ["Audio", 13, "audio/mpeg", 1_350_000, 1],
    ["HDR Image", 2, "image/vnd.radiance", 3_040_000, 0.3],
    ["Material", 3, "", 0, 0],
    ["Audio Collection", 1, "", 0, 0],
    ["Composition", 1, "", 0, 0],
    ["Variable Set", 1, "", 0, 0],
    ["Scene", 1, "", 0, 0],
  ];
  const items: Record<string, any> = {};
  const files: Record<string, Uint8Array> = {};
  const projectId = hex(0, 0x1);
  const folderRef = (i: number) => ({ _id: folders[i % 23]._id, name: folders[i % 23].name });
  const record = (id: string, name: string, type: string, i: number, extra: object = {}) => ({
    _id: id,
    name,
    type,
    folder: folderRef(i),
    fields: [{ type: "Attribute", name: "Description", datatype: "Text", defaultValue: "" }] as Record<string, any>[],
    fieldSets: [],
    attributes: { Description: `${type} ${name} `.repeat(8) },
    links: [] as any[],
    visibility: 1,
    version: { major: 1, minor: 0, revision: 0 },
    flags: ["original"],
    tags: [],
    categories: [],
    contributors: [],
    acl: [],
    client: "c".repeat(24),
    createdBy: "u".repeat(24),
    updatedBy: "u".repeat(24),
    createdAt: "2024-01-01T00:00:00.000Z",
    updatedAt: "2024-01-01T00:00:00.000Z",
    __v: 3,
    ...extra,
  });
  items[projectId] = record(projectId, "Host project", "Project", 0);
  let n = 1;
  const linked: string[] = [];
  const unlinked: string[] = [];
  for (const [type, count, mime, size, share] of kinds) {
    for (let k = 0; k < count; k++) {
      const id = hex(n, 0x2);
      const r = record(id, `${type} ${k}`, type, n, mime ? { mimeType: mime, filename: type === "Script" ? "script.lua" : `f${k}` } : {});
      if (type === "Scene") {
        r.fields.push({ type: "Tree", name: "Scenegraph", childTypes: [{ typeName: "Mesh", displayName: "Mesh", fields: [{ type: "Attribute", name: "Name" }, { type: "Attribute", name: "Transform" }, { type: "Link", usageAs: "Mesh" }] }] });
        Object.assign(r.attributes, attributesOfSize(420_000, "Scenegraph"));
      }
      items[id] = r;
      if (size > 0) files[id] = content(size, share);
      // 18 items are reached by no link: some images, audio and meshes.
      if (unlinked.length < 18 && (type === "Image" || type === "Audio" || type === "Mesh") && k % 2 === 1) unlinked.push(id);
      else if (type !== "Scene") linked.push(id);
      n++;
    }
  }
  const scene = Object.values(items).find((r) => r.type === "Scene");
  items[projectId].links.push({ to: scene._id, usage: "Scenes[0]->Scene" });
  linked.forEach((id, i) => scene.links.push({ to: id, usage: `Scenegraph[${i}]->Mesh` }));
  return writePackage({ root: projectId, type: "Project", rootFolder: folders[0]._id, items, folders, files, level: 6 });
}
