#!/usr/bin/env node
// Bundles the engine into one script that defines the global `QE`.
// Everything the engine needs travels inside it: WebAssembly modules (single
// file emscripten builds, imported as "@wasm/<name>"), workers (imported as
// "./x.worker.ts?worker-text", bundled separately and inlined as text) and
// Lua library modules (imported as text).
import * as esbuild from "esbuild";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const outFile = path.resolve(process.argv[2] ?? path.join(root, "build/front/engine.js"));
const minify = !process.argv.includes("--no-minify");

const wasmAlias = {
  name: "wasm-alias",
  setup(build) {
    build.onResolve({ filter: /^@wasm\// }, (args) => {
      const file = path.join(root, "build/wasm", args.path.slice("@wasm/".length) + ".js");
      if (!existsSync(file)) {
        return { errors: [{ text: `${file} is missing: build the WebAssembly modules first (make wasm)` }] };
      }
      return { path: file };
    });
  },
};

const workerText = {
  name: "worker-text",
  setup(build) {
    build.onResolve({ filter: /\?worker-text$/ }, (args) => ({
      path: path.resolve(args.resolveDir, args.path.replace(/\?worker-text$/, "")),
      namespace: "worker-text",
    }));
    build.onLoad({ filter: /.*/, namespace: "worker-text" }, async (args) => {
      const result = await esbuild.build({
        entryPoints: [args.path],
        bundle: true,
        write: false,
        format: "iife",
        platform: "browser",
        target: "es2022",
        minify,
        metafile: true,
        // Single-file emscripten glue reads import.meta only to locate a .wasm
        // file it never needs.
        logOverride: { "empty-import-meta": "silent" },
        plugins: [wasmAlias, luaText],
      });
      return {
        contents: `export default ${JSON.stringify(result.outputFiles[0].text)};`,
        loader: "js",
        watchFiles: Object.keys(result.metafile?.inputs ?? {}),
      };
    });
  },
};

const luaText = {
  name: "lua-text",
  setup(build) {
    build.onLoad({ filter: /\.lua$/ }, (args) => ({
      contents: `export default ${JSON.stringify(readFileSync(args.path, "utf8"))};`,
      loader: "js",
    }));
  },
};

mkdirSync(path.dirname(outFile), { recursive: true });
const started = performance.now();
const result = await esbuild.build({
  entryPoints: [path.join(root, "engine/index.ts")],
  bundle: true,
  outfile: outFile,
  write: false,
  format: "iife",
  globalName: "QE",
  platform: "browser",
  target: "es2022",
  minify,
  sourcemap: false,
  legalComments: "none",
  logLevel: "warning",
  logOverride: { "empty-import-meta": "silent" },
  loader: { ".json": "json" },
  define: { "process.env.NODE_ENV": '"production"' },
  plugins: [wasmAlias, workerText, luaText],
});
// Rewrite the file only when it changed, so the native build does not
// compress and link again for nothing.
const bundle = result.outputFiles[0].contents;
const same = existsSync(outFile) && Buffer.compare(readFileSync(outFile), bundle) === 0;
if (!same) writeFileSync(outFile, bundle);
console.log(`engine: ${path.relative(root, outFile)} ${(bundle.length / 1024).toFixed(0)} KiB in ${(performance.now() - started).toFixed(0)} ms${same ? " (unchanged)" : ""}`);
