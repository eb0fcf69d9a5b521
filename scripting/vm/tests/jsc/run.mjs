#!/usr/bin/env node
// Bundles the JavaScriptCore driver with esbuild and runs it in `jsc` (Debian's
// libjavascriptcoregtk-4.0-bin, the WebKitGTK release of the player's web
// view). Exit 0 when every case passed; 2 when jsc or the module is missing.
import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const root = fileURLToPath(new URL("../../../../", import.meta.url));
const wasm = path.join(root, "build/wasm/luavm.js");
const jsc = ["/usr/bin/jsc", "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.0/jsc"].find((p) => existsSync(p));
if (!existsSync(wasm) || !jsc) {
  console.log(`jsc: skipped (${!jsc ? "jsc is not installed" : "build/wasm/luavm.js is missing"})`);
  process.exit(2);
}
// A folder per run: several test runs may bundle at the same time.
mkdirSync(path.join(root, "build"), { recursive: true });
const outDir = mkdtempSync(path.join(root, "build/vm-jsc-"));
const outFile = path.join(outDir, "driver.mjs");
// The corpus texts travel inside the bundle (the jsc shell reads no files here).
const corpusFiles = {
  luaunit: "/usr/share/lua/5.4/luaunit.lua",
  luaunitTests: "/usr/share/doc/lua-unit/examples/test_luaunit.lua",
  dkjson: "/usr/share/lua/5.4/dkjson.lua",
  dkjsonTests: "/usr/share/doc/lua-dkjson/examples/jsontest.lua",
  messagePack: "/usr/share/lua/5.3/MessagePack.lua",
};
const texts = Object.values(corpusFiles).every((f) => existsSync(f))
  ? {
      ...Object.fromEntries(Object.entries(corpusFiles).map(([k, f]) => [k, readFileSync(f, "latin1")])),
      harness: readFileSync(fileURLToPath(new URL("../corpus.lua", import.meta.url)), "utf8"),
    }
  : {};
const textsFile = path.join(outDir, "corpus-texts.json");
writeFileSync(textsFile, JSON.stringify(texts));
await build({
  entryPoints: [fileURLToPath(new URL("./driver.ts", import.meta.url))],
  bundle: true,
  format: "esm",
  platform: "neutral",
  outfile: outFile,
  alias: { "@wasm/luavm": wasm, "vm-corpus-texts": textsFile },
  logLevel: "error",
});
const r = spawnSync(jsc, ["-m", outFile], { encoding: "utf8", timeout: 300000 });
rmSync(outDir, { recursive: true, force: true });
process.stdout.write(r.stdout ?? "");
process.stderr.write(r.stderr ?? "");
const ok = r.status === 0 && /jsc: \d+ passed, 0 failed/.test(r.stdout ?? "");
process.exit(ok ? 0 : 1);
