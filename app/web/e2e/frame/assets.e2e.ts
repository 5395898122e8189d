// Files of the open library load through the bridge's file addresses and the
// real asset scope; a file outside every allowed folder is refused.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { expect, test } from "../harness/fixture";

describe("file addresses", () => {
  test("a library figure loads as an image; a file outside the library is refused", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    const figure = join(host.library, "items/math-geo-001.q/assets/fig-triangle.png");
    const loaded = await page.evaluate(async (path) => {
      const bridge = (window as unknown as { __LORVIX_BRIDGE__: { convertFileSrc(p: string): string } }).__LORVIX_BRIDGE__;
      const img = new Image();
      img.src = bridge.convertFileSrc(path);
      await img.decode();
      return { width: img.naturalWidth, src: img.src };
    }, figure);
    expect(loaded.width).toBeGreaterThan(0);
    expect(loaded.src.startsWith(host.origin + "/")).toBe(true);

    const outside = join(host.root, "home/secret.txt");
    writeFileSync(outside, "not for the page");
    const status = await page.evaluate(async (path) => {
      const bridge = (window as unknown as { __LORVIX_BRIDGE__: { convertFileSrc(p: string): string } }).__LORVIX_BRIDGE__;
      return (await fetch(bridge.convertFileSrc(path))).status;
    }, outside);
    expect(status).toBe(403);
    expect(await host.get("csp-reports")).toEqual([]);
  });
});
