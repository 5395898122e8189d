import { defineConfig } from "vitest/config";

// Unit tables of the interface's own logic; the browser suite is e2e/.
export default defineConfig({
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    maxWorkers: 4,
  },
});
