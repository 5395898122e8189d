import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The interface's benchmarks under bench/: the built interface in chromium
// against the UI test host, one at a time.
export default defineConfig({
  test: {
    root: resolve(__dirname, "../.."),
    include: ["bench/ui_*/*.scroll.ts", "bench/ui_*/*.bench.ts"],
    environment: "node",
    pool: "forks",
    maxWorkers: 1,
    testTimeout: 600_000,
    hookTimeout: 600_000,
  },
});
