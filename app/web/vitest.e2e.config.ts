import { defineConfig } from "vitest/config";
import { testLimit } from "./e2e/harness/budgets";

// The browser suite: the built interface in chromium against the UI test
// host. One folder per screen under e2e/; ctest runs each file as an entry
// of its own, side by side. A test that waits for a compile names its limit
// from the budgets (e2e/harness/budgets.ts).
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    pool: "forks",
    maxWorkers: 3,
    testTimeout: testLimit(),
    hookTimeout: testLimit(),
  },
});
