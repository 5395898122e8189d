import { defineConfig } from "vitest/config";

// The browser suite: the built interface in chromium against the UI test
// host. One folder per screen under e2e/.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    pool: "forks",
    maxWorkers: 3,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
