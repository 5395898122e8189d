// The teaching analysis of a bank of ten thousand questions, a sixth of
// which carry their statistics as teachers record them: accuracy, attempts
// and the date, with the discrimination index on only some of them.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator } from "playwright-core";
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test } from "../harness/fixture";
import { LARGE_COUNT, largeId, openLarge } from "../harness/large";

const withStats = (i: number) => i % 6 === 0;
const withDiscrimination = (i: number) => i % 18 === 0;
const day = (i: number) => new Date(Date.UTC(2024, 0, 1) + ((i / 6) % 150) * 86_400_000).toISOString().slice(0, 10);
const stats = (i: number) =>
  withStats(i) ? `%% p_value: ${((i * 37) % 100) / 100}\n%% attempts: ${i % 60}\n%% last_assessed: ${day(i)}\n` : "";
const count = (keep: (i: number) => boolean) => Array.from({ length: LARGE_COUNT }, (_, i) => i).filter(keep).length;

// A drawn text as the four corners of its box on the screen, turned with it.
type Quad = [number, number][];
const quads = (texts: Locator): Promise<Quad[]> =>
  texts.evaluateAll((els) =>
    (els as SVGTextElement[]).map((e) => {
      const b = e.getBBox();
      const m = e.getScreenCTM()!;
      return [
        [b.x, b.y],
        [b.x + b.width, b.y],
        [b.x + b.width, b.y + b.height],
        [b.x, b.y + b.height],
      ].map(([x, y]) => [m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f] as [number, number]);
    }),
  );
// Two boxes are apart when one of their sides' directions separates them.
function apart(a: Quad, b: Quad): boolean {
  for (const q of [a, b])
    for (let i = 0; i < 4; i++) {
      const [x1, y1] = q[i];
      const [x2, y2] = q[(i + 1) % 4];
      const axis = [y1 - y2, x2 - x1];
      const span = (r: Quad) => r.map(([x, y]) => x * axis[0] + y * axis[1]);
      const [sa, sb] = [span(a), span(b)];
      if (Math.max(...sa) <= Math.min(...sb) || Math.max(...sb) <= Math.min(...sa)) return true;
    }
  return false;
}
const within = (q: Quad, box: { x: number; y: number; width: number; height: number }) =>
  q.every(([x, y]) => x >= box.x && y >= box.y && x <= box.x + box.width && y <= box.y + box.height);

describe("the analysis of a large bank", () => {
  test(
    "the trend's dates stand apart and the matrix names the figure its questions lack",
    async ({ host, launch }) => {
      const { app, path } = await openLarge(host, launch, {}, (i, text) => text.replace("%%END-META", stats(i) + "%%END-META"));
      const { page } = app;
      const recorded = count(withStats);
      await page.getByRole("navigation", { name: "题库导航" }).getByRole("button", { name: "教研分析" }).click();
      const view = page.locator(".lr-analysis");
      await expect(view.locator(".lr-analysis-figure strong").nth(1)).toHaveText(recorded.toLocaleString("en-US"));

      // A hundred and fifty dates: as many labels as fit, the first and the
      // last among them, none over another and none cut off by the pane.
      await view.getByRole("tab", { name: "时间趋势" }).click();
      await expect(view.locator("svg.lr-trend circle")).toHaveCount(150);
      const dates = view.locator("svg.lr-trend text.lr-trend-date");
      const shown = await dates.allTextContents();
      expect(shown.length).toBeGreaterThan(5);
      expect(shown[0]).toBe("2024-01-01");
      expect(shown[shown.length - 1]).toBe(day(149 * 6));
      const drawn = await quads(dates);
      for (let i = 1; i < drawn.length; i++) expect(apart(drawn[i - 1], drawn[i]), `${shown[i - 1]} / ${shown[i]}`).toBe(true);
      const pane = (await view.boundingBox())!;
      for (const [i, b] of drawn.entries()) expect(within(b, pane), shown[i]).toBe(true);
      await app.screenshot("analysis-large-trend");
      // Nor over the axes' own words.
      const words = view.locator("svg.lr-trend text");
      const [all, texts] = [await quads(words), await words.allTextContents()];
      for (let i = 0; i < all.length; i++)
        for (let j = i + 1; j < all.length; j++) expect(apart(all[i], all[j]), `${texts[i]} / ${texts[j]}`).toBe(true);

      // No question has a discrimination index: the matrix says so, and how
      // many have their accuracy.
      await view.getByRole("tab", { name: "质量矩阵" }).click();
      await expect(view.locator(".lr-analysis-empty")).toContainText(
        `${recorded.toLocaleString("en-US")} 题有实证难度，但没有区分度`,
      );
      await expect(view.locator(".lr-analysis-empty")).toContainText("录入「区分度」");
      await app.screenshot("analysis-large-quality-none");

      // A third of them get one: those are drawn, and the rest are counted.
      for (let i = 0; i < LARGE_COUNT; i++) {
        if (!withDiscrimination(i)) continue;
        const file = join(path, "items", `${largeId(i)}.q`, "source.lrq");
        writeFileSync(file, readFileSync(file, "utf8").replace("%%END-META", `%% discrimination: ${((i % 7) - 2) / 5}\n%%END-META`));
      }
      await host.scanLibrary(path);
      await view.getByRole("tab", { name: "时间趋势" }).click();
      await view.getByRole("tab", { name: "质量矩阵" }).click();
      const plotted = count(withDiscrimination);
      await expect(view.locator("svg.lr-matrix circle")).toHaveCount(plotted, { timeout: BUDGET.page });
      await expect(view.locator(".lr-matrix-total")).toContainText(`共 ${plotted.toLocaleString("en-US")} 题`);
      await expect(view.locator(".lr-matrix-missing")).toHaveText(
        `另有 ${(recorded - plotted).toLocaleString("en-US")} 题有实证难度而没有区分度，未画入矩阵`,
      );
      await app.screenshot("analysis-large-quality-some");
      expect(app.errors).toEqual([]);
    },
    testLimit(BUDGET.largeLibrary),
  );
});
