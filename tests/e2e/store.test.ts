// The package store in the page: a package written in the container format is
// mounted by runPackage, and the repository answers from the page.
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { parsePackage } from "../../store/PackageTools";
import { writePackage } from "../../store/test-support/packageWriter";
import { ids, imageBytes, sampleProject, scriptText } from "../../store/test-support/sampleProject";
import { launchBrowser, openPage, repoRoot, servePackage, tempDir, vantorPath } from "./harness";

const dir = tempDir();
const hasPack = existsSync(vantorPath) && spawnSync(vantorPath, ["pack", "--help"]).status === 0;
const demoDir = path.join(repoRoot, "examples/demo");

async function withServedPackage<T>(browser: Browser, file: string, body: (opened: Awaited<ReturnType<typeof openPage>>) => Promise<T>): Promise<T> {
  const server = await servePackage(file);
  try {
    const opened = await openPage(browser, server.url);
    try {
      return await body(opened);
    } finally {
      await opened.page.close();
    }
  } finally {
    await server.close();
  }
}

describe("package store in the page", () => {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });

  it("mounts the package and answers repository questions", async () => {
    const file = path.join(dir, "sample.pkg");
    writeFileSync(file, writePackage(sampleProject()));
    await withServedPackage(browser, file, async (opened) => {
      await opened.waitForConsole(/package \.\/data\.pkg ready/);
      const answers = await opened.page.evaluate(
        async ({ ids }) => {
          const repo = (window as any).QE.getGlobalEngine().itemRepo;
          const cache = (window as any).QE.getGlobalEngine().cache;
          const r = (id: string) => `root/${id}`;
          const names: Record<string, string> = {};
          for (const id of Object.values(ids)) {
            const found = await repo.findLoadedItem(r(id));
            if (found) names[id] = found.name;
          }
          const scriptUrl = repo.createPackageItemUrl(r(ids.script));
          const script = await (await fetch(scriptUrl)).text();
          const entry = await cache.addItemToCache(r(ids.image));
          const image = Array.from(new Uint8Array(await (await fetch(cache.getObjectUrl(entry.url))).arrayBuffer()));
          return {
            active: repo.activeItem._id,
            packageType: repo.activeItem.packageType,
            projectName: repo.activeItem.packageContent.name,
            names,
            title: repo.resolveRelativePath("/resources/textures/title"),
            upAndDown: repo.resolveRelativePath("resources/../resources/scripts/spin"),
            materialUrl: repo.createPackageItemUrl(r(ids.material)) ?? null,
            script,
            imageType: entry.mimeType,
            image,
          };
        },
        { ids: { project: ids.project, scene: ids.scene, material: ids.material, image: ids.image, script: ids.script, unlinked: ids.unlinked } },
      );
      expect(answers).toEqual({
        active: "root",
        packageType: "Project",
        projectName: "Demo",
        names: { [ids.project]: "Demo", [ids.scene]: "Main", [ids.material]: "Red", [ids.image]: "title", [ids.script]: "spin", [ids.unlinked]: "jingle" },
        title: `root/${ids.image}`,
        upAndDown: `root/${ids.script}`,
        materialUrl: null,
        script: scriptText,
        imageType: "image/png",
        image: Array.from(imageBytes),
      });
      expect(opened.errors()).toEqual([]);
    });
  });

  it("reports a damaged package with its cause and mounts nothing", async () => {
    const good = writePackage(sampleProject());
    const bad = good.slice(0, good.length - 100);
    const file = path.join(dir, "damaged.pkg");
    writeFileSync(file, bad);
    await withServedPackage(browser, file, async (opened) => {
      const line = await opened.waitForConsole(/Package body cannot be decompressed/);
      expect(line.type).toBe("error");
      const mounted = await opened.page.evaluate(() => (window as any).QE.getGlobalEngine().itemRepo.mountedPackage);
      expect(mounted).toBeNull();
    });
  });

  it.skipIf(!hasPack || !existsSync(demoDir))("mounts the demo package written by vantor pack", async () => {
    const file = path.join(dir, "demo.pkg");
    execFileSync(vantorPath, ["pack", demoDir, "-o", file]);
    const parsed = await parsePackage(readFileSync(file), "root");
    const expected = Object.keys(parsed.metadata).sort();
    await withServedPackage(browser, file, async (opened) => {
      await opened.waitForConsole(/package \.\/data\.pkg ready/);
      const fileIds = [...parsed.files.keys()];
      const found = await opened.page.evaluate(
        async ({ idList, fileIds }) => {
          const repo = (window as any).QE.getGlobalEngine().itemRepo;
          const out: string[] = [];
          for (const id of idList) if ((await repo.findLoadedItem(id))?._id === id) out.push(id);
          const files: Record<string, number[]> = {};
          for (const id of fileIds) {
            const url = repo.createPackageItemUrl(id);
            files[id] = Array.from(new Uint8Array(await (await fetch(url)).arrayBuffer()));
            repo.revokePackageItemUrl(url);
          }
          return { out, type: repo.activeItem.packageType, root: repo.activeItem.packageContent._id, files };
        },
        { idList: expected, fileIds },
      );
      expect(found.out).toEqual(expected);
      expect(found.type).toBe(parsed.rootItem.type);
      expect(found.root).toBe(parsed.rootItem._id);
      for (const id of fileIds) expect(found.files[id]).toEqual(Array.from(parsed.files.get(id)!));
      expect(opened.errors()).toEqual([]);
    });
  });
});
