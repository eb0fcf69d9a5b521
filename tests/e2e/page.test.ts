import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, openPage, repoRoot, servePackage, tempDir, type Server } from "./harness";

describe("the page served by vantor serve", () => {
  let server: Server;
  let browser: Browser;
  const pkg = path.join(tempDir(), "minimal.pkg");

  beforeAll(async () => {
    execFileSync("node", [path.join(repoRoot, "tests/fixtures/minimal-package.mjs"), pkg, "E2E Project"]);
    server = await servePackage(pkg);
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  it("loads the engine, runs the package and logs no unexpected error", async () => {
    const opened = await openPage(browser, server.url);
    await opened.waitForConsole(/package \.\/data\.pkg ready/);
    // The physics worker and the script VM module travel inside engine.js and
    // start before the package loads.
    expect(opened.console.some((l) => l.text === "Physics ready")).toBe(true);
    expect(opened.console.some((l) => l.text === "Script engine ready")).toBe(true);
    expect(await opened.page.evaluate(() => typeof (window as any).QE?.QvEngine)).toBe("function");
    expect(await opened.page.locator("#renderview canvas").count()).toBe(1);
    expect(opened.errors()).toEqual([]);
    await opened.page.close();
  });

  it("rejects runPackage with an empty address", async () => {
    const opened = await openPage(browser, server.url);
    const message = await opened.page.evaluate(async () => {
      const engine = new (window as any).QE.QvEngine({});
      try {
        await engine.runPackage("");
        return "resolved";
      } catch (e) {
        return String((e as Error).message);
      }
    });
    expect(message).toBe("Please submit a valid package URL.");
    await opened.page.close();
  });

  it("answers every path like the player's asset service", async () => {
    const fetchInfo = async (p: string) => {
      const r = await fetch(new URL(p, server.url));
      const body = new Uint8Array(await r.arrayBuffer());
      return { status: r.status, type: r.headers.get("content-type"), body, cors: r.headers.get("access-control-allow-origin") };
    };
    const page = await fetchInfo("/");
    expect(page.status).toBe(200);
    expect(page.type).toBe("text/html");
    expect(page.cors).toBe(server.url.replace(/\/$/, ""));
    const engine = await fetchInfo("/engine.js");
    expect(engine.type).toBe("text/javascript");
    const icon = await fetchInfo("/icon.png");
    expect(icon.type).toBe("image/png");
    const data = await fetchInfo("/%64ata.pkg/");
    expect(Buffer.from(data.body).subarray(0, 8).toString()).toBe("OSTRPACK");
    expect(data.type).toBe("text/html");
    for (const odd of ["/missing.js", "/Data.pkg", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/..%5c..%5cetc%5cpasswd", "/%ff%fe", "/" + "a".repeat(20000), "/sub/"]) {
      const r = await fetchInfo(odd);
      expect(r.status, odd).toBe(200);
      expect(Buffer.from(r.body).equals(Buffer.from(page.body)), odd).toBe(true);
    }
  });

  it("the link opener hands only qualifying anchors to the host", async () => {
    const opened = await openPage(browser, server.url);
    const page = opened.page;
    await page.evaluate(() => {
      (window as any).opened = [];
      (window as any).__VANTOR_IPC__ = { invoke: (cmd: string, args: any) => (window as any).opened.push([cmd, args.path]) };
      document.body.insertAdjacentHTML(
        "beforeend",
        `<a id="web" href="https://example.com/x" target="_blank">web</a>
         <a id="img" href="mailto:ada@example.com" target="_blank"><span id="inner">mail</span></a>
         <a id="same" href="https://example.com/y">same window</a>
         <a id="ftp" href="ftp://example.com" target="_blank">ftp</a>
         <a id="rel" target="_blank">no address</a>
         <a id="outer" href="https://example.com/outer" target="_blank"><a id="nested">x</a></a>`,
      );
    });
    await page.addScriptTag({ content: readFileSync(path.join(repoRoot, "host/scripts/link-opener.js"), "utf8") });
    const clicked = await page.evaluate(() => {
      const results: Record<string, boolean> = {};
      for (const id of ["web", "inner", "same", "ftp", "rel"]) {
        const ev = new MouseEvent("click", { bubbles: true, cancelable: true });
        document.getElementById(id)!.dispatchEvent(ev);
        results[id] = ev.defaultPrevented;
      }
      return { results, opened: (window as any).opened };
    });
    expect(clicked.opened).toEqual([
      ["plugin:opener|open", "https://example.com/x"],
      ["plugin:opener|open", "mailto:ada@example.com"],
    ]);
    expect(clicked.results).toEqual({ web: true, inner: true, same: false, ftp: false, rel: false });
    await page.close();
  });
});
