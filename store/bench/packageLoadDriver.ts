// Node side of bench/package-load: writes the package, serves it with the
// page-side bundle and collects the timings from headless Chromium and, when
// the machine has it, from WebKitGTK's MiniBrowser (the host's web view).
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { hostShapePackage } from "./hostShapePackage";

const [workDir, pageScript, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 5);
const miniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const pkgPath = path.join(workDir, "host-shape-v2.pkg");
if (!existsSync(pkgPath)) {
  const t = Date.now();
  writeFileSync(pkgPath, hostShapePackage());
  console.log(`wrote ${pkgPath} in ${((Date.now() - t) / 1000).toFixed(1)} s`);
}
const pkg = readFileSync(pkgPath);
const script = readFileSync(pageScript);

let deliver: ((body: string) => void) | null = null;
const server = createServer((req, res) => {
  if (req.url === "/bench.js") {
    res.writeHead(200, { "content-type": "text/javascript" });
    res.end(script);
  } else if (req.url === "/data.pkg") {
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": pkg.length });
    res.end(pkg);
  } else if (req.url === "/result") {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      res.end("ok");
      deliver?.(body);
    });
  } else {
    res.writeHead(200, { "content-type": "text/html" });
    res.end('<!DOCTYPE html><html><body><script src="bench.js"></script></body></html>');
  }
});
await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
const url = `http://127.0.0.1:${(server.address() as { port: number }).port}/?auto=${rounds}`;

function nextResult(timeoutMs: number): Promise<any> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no result from the page")), timeoutMs);
    deliver = (body) => {
      clearTimeout(timer);
      deliver = null;
      const r = JSON.parse(body);
      if (r.error) reject(new Error(r.error));
      else resolve(r);
    };
  });
}

async function inChromium(): Promise<any> {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--disable-quic", "--no-sandbox", "--no-first-run", "--js-flags=--expose-gc"],
  });
  try {
    const result = nextResult(600000);
    const page = await browser.newPage();
    page.on("pageerror", (e) => console.error(e));
    await page.goto(url);
    return await result;
  } finally {
    await browser.close();
  }
}

async function inWebKit(): Promise<any | null> {
  if (!existsSync(miniBrowser) || !existsSync("/usr/bin/xvfb-run")) return null;
  const result = nextResult(600000);
  const child = spawn("xvfb-run", ["-a", miniBrowser, url], { stdio: "ignore", detached: true });
  try {
    return await result;
  } catch (e) {
    console.error(`WebKitGTK: ${(e as Error).message}`);
    return null;
  } finally {
    try {
      process.kill(-child.pid!, "SIGTERM");
    } catch {
      // already gone
    }
  }
}

const fmt = (x: number) => x.toFixed(0);
function report(name: string, r: any): Record<string, string> {
  console.log(
    `${name}: package ${(r.packageBytes / 1e6).toFixed(1)} MB, body ${(r.bodyBytes / 1e6).toFixed(1)} MB, ` +
      `${r.items} items, ${r.files} files, file Blobs per ${r.blobMode}; median of ${rounds} rounds`,
  );
  for (const [k, v] of Object.entries(r.all as Record<string, number[]>)) console.log(`  ${k}: ${v.map(fmt).join(" ")} ms`);
  const fastest = Math.min(r.nativeMs, r.pakoMs);
  // Mounting defers the copy of file bytes into Blobs to the first request of
  // each file; the second ratio counts that copy for every file as well.
  return {
    parse_mount_ms: fmt(r.parseMountMs),
    file_blobs_ms: fmt(r.fileBlobsMs),
    repo_mount_ms: fmt(r.repoMountMs),
    gunzip_native_ms: fmt(r.nativeMs),
    gunzip_pako_ms: fmt(r.pakoMs),
    parse_mount_vs_fastest_gunzip_ratio: (r.parseMountMs / fastest).toFixed(2),
    parse_mount_file_blobs_vs_fastest_gunzip_ratio: ((r.parseMountMs + r.fileBlobsMs) / fastest).toFixed(2),
  };
}

try {
  const keys: Record<string, string> = report("Chromium", await inChromium());
  const webkit = await inWebKit();
  if (webkit) for (const [k, v] of Object.entries(report("WebKitGTK", webkit))) keys[`webkit_${k}`] = v;
  console.log(`bench package-load: ${Object.entries(keys).map(([k, v]) => `${k}=${v}`).join(" ")}`);
} finally {
  server.close();
}
