// End-to-end harness: serves a package with `vantor serve` exactly as the
// player's asset service does and drives Debian's Chromium through Playwright.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const vantorPath = path.join(repoRoot, "build/bin/vantor");

export interface Server {
  url: string;
  close(): Promise<void>;
}

/** Starts `vantor serve PACKAGE --port 0` and resolves with its address. */
export function servePackage(packagePath: string, extraArgs: string[] = []): Promise<Server> {
  if (!existsSync(vantorPath)) throw new Error(`${vantorPath} is missing: run make first`);
  return new Promise((resolve, reject) => {
    const child: ChildProcess = spawn(vantorPath, ["serve", packagePath, "--port", "0", ...extraArgs], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stderr!.on("data", (d) => (err += d));
    child.stdout!.on("data", (d) => {
      out += d;
      const m = /on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
      if (m) {
        resolve({
          url: m[1],
          close: () =>
            new Promise<void>((done) => {
              if (child.exitCode !== null) return done();
              child.once("exit", () => done());
              child.kill("SIGTERM");
            }),
        });
      }
    });
    child.once("exit", (code) => reject(new Error(`vantor serve exited with ${code}: ${err}`)));
    child.once("error", reject);
  });
}

/** Debian's Chromium, headless, WebGL 2 through SwiftShader. */
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--use-angle=swiftshader",
      "--enable-unsafe-swiftshader",
      "--autoplay-policy=no-user-gesture-required",
      "--disable-quic",
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

export interface ConsoleLine {
  type: string;
  text: string;
}

export interface OpenedPage {
  page: Page;
  console: ConsoleLine[];
  /** Console errors and uncaught page errors. */
  errors(): string[];
  /** Waits until a console line matches. */
  waitForConsole(pattern: RegExp, timeoutMs?: number): Promise<ConsoleLine>;
}

/** Opens `url` in a small view and records the console from the first line. */
export async function openPage(browser: Browser, url: string, size = { width: 640, height: 360 }): Promise<OpenedPage> {
  const page = await browser.newPage({ viewport: size });
  const lines: ConsoleLine[] = [];
  const waiters: Array<{ pattern: RegExp; resolve: (l: ConsoleLine) => void }> = [];
  const record = (line: ConsoleLine) => {
    lines.push(line);
    for (const w of [...waiters]) {
      if (w.pattern.test(line.text)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  };
  page.on("console", (m) => record({ type: m.type(), text: m.text() }));
  page.on("pageerror", (e) => record({ type: "pageerror", text: String(e?.stack ?? e) }));
  await page.goto(url);
  return {
    page,
    console: lines,
    errors: () => lines.filter((l) => l.type === "error" || l.type === "pageerror").map((l) => l.text),
    waitForConsole(pattern, timeoutMs = 60000) {
      const found = lines.find((l) => pattern.test(l.text));
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no console line matched ${pattern}; got:\n${lines.map((l) => l.text).join("\n")}`)), timeoutMs);
        waiters.push({ pattern, resolve: (l) => (clearTimeout(timer), resolve(l)) });
      });
    },
  };
}

/** A fresh temporary folder for test files. */
export function tempDir(): string {
  return mkdtempSync(path.join(tmpdir(), "vantor-e2e-"));
}
