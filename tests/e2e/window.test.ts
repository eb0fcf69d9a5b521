// The real player executable in a real window, under Xvfb.
import { execFileSync, spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, statSync } from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { repoRoot, tempDir, vantorPath } from "./harness";

const title = "Window Test — Ünïcode";

/** Starts Xvfb on a free display and resolves with its number. */
function startXvfb(): Promise<{ display: string; proc: ChildProcess }> {
  return new Promise((resolve, reject) => {
    const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    let out = "";
    (proc.stdio[3] as NodeJS.ReadableStream).on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve({ display: ":" + out.trim(), proc });
    });
    proc.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

describe("the player window", () => {
  const dir = tempDir();
  const player = path.join(dir, "player");
  let xvfb: { display: string; proc: ChildProcess };

  beforeAll(async () => {
    const pkg = path.join(dir, "window.pkg");
    execFileSync("node", [path.join(repoRoot, "tests/fixtures/minimal-package.mjs"), pkg, title]);
    execFileSync(vantorPath, ["build", pkg, "-o", player], { stdio: "ignore" });
    xvfb = await startXvfb();
  });
  afterAll(() => {
    xvfb?.proc.kill();
  });

  it("exits with code 101 and says why when there is no display", () => {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const result = spawnSync(player, { env, encoding: "utf8", timeout: 30000 });
    expect(result.status).toBe(101);
    expect(result.stderr).toMatch(/^error while running application: /m);
  });

  it("opens one 1280 × 720 window titled with the project name and draws the page", async () => {
    const env = { ...process.env, DISPLAY: xvfb.display, HOME: dir, XDG_DATA_HOME: path.join(dir, "data") };
    const proc = spawn(player, { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    try {
      await new Promise<void>((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`the page never reported ready:\n${stderr}`)), 90000);
        proc.stderr!.on("data", (d) => {
          stderr += d;
          if (/package \.\/data\.pkg ready/.test(stderr)) {
            clearTimeout(timer);
            resolve();
          }
        });
        proc.once("exit", (code) => reject(new Error(`the player exited with ${code}:\n${stderr}`)));
      });
      const tree = execFileSync("xwininfo", ["-root", "-tree"], { env, encoding: "utf8" });
      const windows = tree.split("\n").filter((l) => l.includes(`"${title}"`));
      expect(windows.length).toBe(1);
      expect(windows[0]).toMatch(/1280x720/);

      // The engine clears its WebGL 2 view: the screenshot shows that colour.
      const shot = path.join(repoRoot, "build/window-test.png");
      const centre = () => {
        execFileSync("import", ["-window", "root", shot], { env });
        return execFileSync("convert", [shot, "-format", "%[pixel:p{640,360}] %k", "info:"], { encoding: "utf8" });
      };
      let info = centre();
      for (let i = 0; i < 20 && !info.startsWith("srgb(27,31,39)"); i++) {
        await new Promise((r) => setTimeout(r, 500));
        info = centre();
      }
      expect(info.split(" ")[0]).toBe("srgb(27,31,39)");
      expect(existsSync(shot) && statSync(shot).size).toBeGreaterThan(0);
      expect(stderr).toMatch(/^console\.log: Physics ready$/m);
      expect(stderr).toMatch(/^console\.log: Script engine ready$/m);
      expect(stderr).not.toMatch(/console\.error/);
    } finally {
      proc.kill("SIGTERM");
    }
  });
});
