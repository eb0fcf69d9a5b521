// Node side of bench/package-load: writes the package, serves it with the
// page-side bundle and reads the timings from headless Chromium.
import { createServer } from "node:http";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { hostShapePackage } from "./hostShapePackage";

const [workDir, pageScript, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 5);
const pkgPath = path.join(workDir, "host-shape-v2.pkg");
if (!existsSync(pkgPath)) {
  const t = Date.now();
  writeFileSync(pkgPath, hostShapePackage());
  console.log(`wrote ${pkgPath} in ${((Date.now() - t) / 1000).toFixed(1)} s`);
}
const pkg = readFileSync(pkgPath);
const script = readFileSync(pageScript);

const server = createServer((req, res) => {
  if (req.url === "/bench.js") {
    res.writeHead(200, { "content-type": "text/javascript" });
    res.end(script);
  } else if (req.url === "/data.pkg") {
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": pkg.length });
    res.end(pkg);
  } else {
    res.writeHead(200, { "content-type": "text/html" });
    res.end('<!DOCTYPE html><html><body><script src="bench.js"></script></body></html>');
  }
});
await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
const port = (server.address() as { port: number }).port;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--disable-quic", "--no-sandbox", "--no-first-run", "--js-flags=--expose-gc"],
});
try {
  const page = await browser.newPage();
  page.on("pageerror", (e) => console.error(e));
  await page.goto(`http://127.0.0.1:${port}/`);
  const r: any = await page.evaluate(({ rounds }) => (window as any).PackageLoadBench.run("./data.pkg", rounds), { rounds });
  const fmt = (x: number) => x.toFixed(0);
  console.log(`package ${(r.packageBytes / 1e6).toFixed(1)} MB, body ${(r.bodyBytes / 1e6).toFixed(1)} MB, ${r.items} items, ${r.files} files; median of ${rounds} rounds`);
  for (const [k, v] of Object.entries(r.all as Record<string, number[]>)) console.log(`  ${k}: ${v.map(fmt).join(" ")} ms`);
  const fastest = Math.min(r.nativeMs, r.pakoMs);
  // Mounting defers the one copy of the data region into a Blob to the first
  // file request; the second ratio counts that copy as well.
  const ratio = r.parseMountMs / fastest;
  console.log(
    `bench package-load: parse_mount_ms=${fmt(r.parseMountMs)} parse_ms=${fmt(r.parseMs)} first_file_blob_ms=${fmt(r.firstFileMs)} ` +
      `repo_mount_ms=${fmt(r.repoMountMs)} ` +
      `gunzip_native_ms=${fmt(r.nativeMs)} gunzip_pako_ms=${fmt(r.pakoMs)} parse_mount_vs_fastest_gunzip_ratio=${ratio.toFixed(2)} ` +
      `parse_mount_first_file_vs_fastest_gunzip_ratio=${((r.parseMountMs + r.firstFileMs) / fastest).toFixed(2)}`,
  );
} finally {
  await browser.close();
  server.close();
}
