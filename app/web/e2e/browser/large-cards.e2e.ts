// The cards of a library of ten thousand questions as a teacher handles
// them: a card's 选入组卷 takes the click while another card is selected,
// the drag label reads the stem with its formulas drawn, and a small
// library opened next opens at its own top.
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test, until } from "../harness/fixture";
import { largeId, openLarge } from "../harness/large";

const LIMIT = { timeout: testLimit(BUDGET.largeLibrary, BUDGET.largeLibrary) };

const basketSize = (page: import("playwright-core").Page) =>
  page.evaluate(() => Object.values(JSON.parse(localStorage.getItem("lr-basket-by-library") ?? "{}") as Record<string, string[]>).flat().length);

describe("cards of a large library", () => {
  test("选入组卷 takes every click while another card is selected; the drag label draws the stem's formulas", LIMIT, async ({ host, launch }) => {
    const { app } = await openLarge(host, launch);
    const { page } = app;
    const list = page.locator(".lr-list-scroller");
    await page.mouse.move(560, 400);
    let clicks = 0;
    for (let round = 0; round < 12; round++) {
      await page.mouse.wheel(0, 350 + (round % 3) * 200);
      // The cards in view once the wheel's scroll has ended, drawn, their
      // button's middle where the pointer goes.
      let last = -1;
      const shown = await until(async () => {
        const top = await list.evaluate((el) => el.scrollTop);
        const settled = top === last;
        last = top;
        if (!settled) return null;
        const cards = await list.evaluate((el) => {
          const view = el.getBoundingClientRect();
          return [...el.querySelectorAll<HTMLElement>(".lr-card")]
            .map((c) => ({ qid: c.dataset.qid ?? null, box: c.getBoundingClientRect(), button: c.querySelector(".lr-card-basket")?.getBoundingClientRect() ?? null, in: !!c.querySelector(".lr-card-basket[data-in]") }))
            .filter((c) => c.box.top >= view.top && c.box.bottom <= view.bottom);
        });
        return cards.length >= 2 && cards.every((c) => c.qid && c.button) ? cards : null;
      }, "whole cards in view, drawn", BUDGET.largeLibrary);
      const [selected, ...others] = shown;
      await page.mouse.click(selected.box.x + selected.box.width / 2, selected.box.bottom - 8);
      for (const card of others.filter((c) => !c.in)) {
        const top = await list.evaluate((el) => el.scrollTop);
        const had = await basketSize(page);
        await page.mouse.click(card.button!.x + card.button!.width / 2, card.button!.y + card.button!.height / 2);
        await until(async () => (await basketSize(page)) === had + 1, `${card.qid} put into the basket`);
        // The selection stays, and so does the list.
        await expect(page.locator('.lr-card[aria-pressed="true"]')).toHaveAttribute("data-qid", selected.qid!);
        expect(await list.evaluate((el) => el.scrollTop)).toBe(top);
        clicks++;
      }
    }
    expect(clicks).toBeGreaterThanOrEqual(12);

    // The drag label: the stem's start, its formulas drawn as on the card.
    await list.evaluate((el) => (el.scrollTop = 0));
    const handle = page.locator(`.lr-card[data-qid="${largeId(0)}"] .lr-drag`);
    const at = (await handle.boundingBox())!;
    await page.mouse.move(at.x + 4, at.y + 4);
    await page.mouse.down();
    await page.mouse.move(at.x + 60, at.y + 40, { steps: 4 });
    const label = page.locator(".lr-drag-label");
    await expect(label.locator(".katex")).not.toHaveCount(0);
    expect(await label.innerText()).not.toContain("$");
    await expect(label).toContainText("第 0 题");
    await app.screenshot("browser-large-drag-label");
    await page.mouse.up();
    await expect(label).toHaveCount(0);
  });

  test("a small library opened after the large one, scrolled far down, opens at its top", LIMIT, async ({ host, launch }) => {
    const { app } = await openLarge(host, launch);
    const { page } = app;
    const list = page.locator(".lr-list-scroller");
    await list.evaluate((el) => (el.scrollTop = 600_000));
    await until(async () => (await page.locator(".lr-card[data-qid]").count()) > 0 && (await list.evaluate((el) => el.scrollTop)) > 500_000, "far down the large list, drawn", BUDGET.largeLibrary);
    await host.scanLibrary();
    await page.getByRole("button", { name: "切换题库" }).click();
    await page.getByRole("menuitem", { name: "示例题库" }).click();
    await expect(page.getByRole("button", { name: "切换题库" })).toContainText("示例题库");
    await until(async () => (await page.locator(".lr-card[data-qid]").count()) > 0 && (await page.locator(".lr-bottombar").innerText()).includes("共 45 题"), "the small library listed");
    expect(await list.evaluate((el) => el.scrollTop)).toBe(0);
    const [first, view] = [(await page.locator(".lr-card[data-qid]").first().boundingBox())!, (await list.boundingBox())!];
    expect(first.y).toBeGreaterThanOrEqual(view.y);
    expect(first.y).toBeLessThan(view.y + 40);
    await app.screenshot("browser-small-after-large");
  });
});
