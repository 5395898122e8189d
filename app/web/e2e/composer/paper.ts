// A paper of 30 sample questions in the composer, for the typing test and
// the typing benchmark.
import { readdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { until } from "../harness/fixture";
import { SAMPLE_LIBRARY } from "../harness/host";

// The first 30 questions of the sample library, in name order.
export const PAPER = readdirSync(join(SAMPLE_LIBRARY, "items"))
  .filter((d) => d.endsWith(".q"))
  .map((d) => d.slice(0, -2))
  .sort()
  .slice(0, 30);

// Opens the composer on the basket; resolves once every question is in a group.
export async function openComposer(page: Page) {
  await page.locator(".lr-card[data-qid]").first().waitFor();
  await page.getByRole("button", { name: /^组卷篮/ }).click();
  await page.getByRole("dialog", { name: `组卷篮（${PAPER.length}）` }).getByRole("button", { name: "导出组卷" }).click();
  const composer = page.getByRole("dialog", { name: "组卷" });
  await until(async () => (await composer.locator(".lr-group-item").count()) === PAPER.length, "the whole paper in groups", 30_000);
  await until(async () => (await composer.locator(".lr-group-item-stem .lr-q-markup").count()) === PAPER.length, "every stem drawn", 30_000);
  return composer;
}

