import { defineConfig } from "vitest/config";
import { fileURLToPath } from "node:url";
import { readFileSync } from "node:fs";
import { build } from "esbuild";

const root = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  resolve: {
    alias: [{ find: /^@wasm\/(.*)$/, replacement: `${root}build/wasm/$1.js` }],
  },
  plugins: [
    {
      // "./x.worker.ts?worker-text" yields the bundled worker as text, as in
      // the engine bundle.
      name: "worker-text",
      enforce: "pre",
      async load(id: string) {
        if (!id.endsWith("?worker-text")) return null;
        const result = await build({
          entryPoints: [id.slice(0, -"?worker-text".length)],
          bundle: true,
          write: false,
          format: "iife",
          platform: "browser",
          target: "es2022",
          alias: { "@wasm": `${root}build/wasm` },
        });
        return `export default ${JSON.stringify(result.outputFiles[0].text)};`;
      },
    },
    {
      // Lua library modules are imported as text, as in the engine bundle.
      name: "lua-text",
      enforce: "pre",
      load(id: string) {
        if (id.endsWith(".lua")) {
          return `export default ${JSON.stringify(readFileSync(id, "utf8"))};`;
        }
        return null;
      },
    },
  ],
  test: {
    include: ["**/*.test.ts"],
    exclude: ["node_modules/**", "build/**", "tests/e2e/**"],
    environment: "node",
    testTimeout: 20000,
  },
});
