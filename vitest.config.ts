import { defineConfig } from "vitest/config";
import { fileURLToPath } from "node:url";
import { readFileSync } from "node:fs";

const root = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  resolve: {
    alias: [{ find: /^@wasm\/(.*)$/, replacement: `${root}build/wasm/$1.js` }],
  },
  plugins: [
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
