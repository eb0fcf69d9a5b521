import { defineConfig } from "vitest/config";

// Browser tests: one Chromium at a time against `vantor serve`.
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
