// The engine's package reader and record preparation read what `vantor pack`
// writes: the demo project packed by the native tool, parsed and prepared by
// the store.
import { describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parsePackage } from "../../../store/PackageTools";
import { QvEventEmitter } from "../../../store/QvEventEmitter";
import { QvItemRepo } from "../../../store/QvItemRepo";

const root = join(__dirname, "../../..");
const vantor = join(root, "build/bin/vantor");

function packDemo(): Uint8Array {
  if (!existsSync(vantor)) throw new Error(`${vantor} is missing: build the native tools first`);
  const dir = mkdtempSync(join(tmpdir(), "vantor-pack-"));
  try {
    const out = join(dir, "demo.pkg");
    execFileSync(vantor, ["pack", join(root, "examples/demo"), "-o", out], { stdio: "pipe" });
    return new Uint8Array(readFileSync(out));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe("packages written by vantor pack", () => {
  const bytes = packDemo();

  it("parse with every record, folder and file", async () => {
    const pkg = await parsePackage(bytes, "root");
    const records = Object.values(pkg.metadata);
    expect(records.length).toBe(8);
    expect(pkg.rootItem.type).toBe("Project");
    expect(pkg.rootItem.name).toBe("Vantor Demo");
    expect(pkg.folders.length).toBe(9);
    const files = [...pkg.files.entries()];
    expect(files.length).toBe(3);
    for (const [id, data] of files) {
      const record = pkg.metadata[id];
      expect(createHash("sha256").update(data).digest("hex")).toBe(record.hash);
      expect(data.length).toBe(record.filesize);
    }
    // The badge is reached by no link: present, but not inside the root's tree.
    const badge = records.find((r) => r.name === "badge")!;
    expect(badge).toBeDefined();
    expect(JSON.stringify(pkg.rootItem)).not.toContain(badge._id);
  });

  it("prepare into the scene tree, lists and script attachments", async () => {
    const pkg = await parsePackage(bytes, "root");
    const repo = new QvItemRepo({ eventBus: new QvEventEmitter() });
    const project = repo.prepareItem(pkg.rootItem);
    const field = (rec: any, name: string) => rec.fieldInstances.find((f: any) => f.name === name);
    const scenes = field(project, "Scenes");
    expect(scenes.blocks.length).toBe(1);
    const sceneEntry = scenes.blocks[0];
    const scene = sceneEntry.fields.find((f: any) => f.name === "Scene").value;
    expect(scene.name).toBe("Main");
    expect(sceneEntry.fields.find((f: any) => f.name === "Primary").value).toBe(true);

    const tree = field(scene, "Scenegraph").blocks[0];
    expect(tree.blocks.map((b: any) => b.type)).toEqual(["Group", "Lightsource", "Lightsource", "Camera"]);
    const group = tree.blocks[0];
    expect(group.blocks.map((b: any) => b.type)).toEqual(["Plane", "Prefab"]);
    const lamp = group.blocks[1];
    expect(lamp.fields.find((f: any) => f.name === "Prefab").value.name).toBe("Lamp");
    expect(lamp.fields.find((f: any) => f.name === "CastShadow").value).toBe(false);
    expect(lamp.scripts.length).toBe(1);
    expect(lamp.scripts[0].fields.find((f: any) => f.name === "speed").value).toBe(45);
    const camera = tree.blocks[3];
    expect(camera.fields.find((f: any) => f.name === "Tags").value).toEqual(["mainCamera"]);

    const sets = field(project, "VariableSets");
    const game = sets.blocks[0].fields.find((f: any) => f.name === "VariableSet").value;
    expect(field(game, "Variables").blocks.length).toBe(4);
  });
});
