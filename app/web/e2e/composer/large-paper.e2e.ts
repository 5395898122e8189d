// The composer of a paper drawn from a library of ten thousand questions:
// its left pane opens at its top and stays there while the paper's stems
// come in, so that its name is reached at once; and the export it refuses
// says why in the teacher's words alone.
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test, until } from "../harness/fixture";
import { largeId, largePath, openLarge } from "../harness/large";

// 36 questions from all over the library, as a teacher's basket gathers them.
const PAPER = Array.from({ length: 36 }, (_, i) => largeId(i * 271 + 5));

describe("composer on a large library", () => {
  test("36 questions: the left pane stays at its top, the name takes what is typed, a nameless export says so plainly", { timeout: testLimit(BUDGET.largeLibrary, BUDGET.largeLibrary) }, async ({ host, launch }) => {
    const { app } = await openLarge(host, launch, { storage: { "lr-basket-by-library": JSON.stringify({ [largePath(host.root)]: PAPER }) } });
    const { page } = app;
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    await page.getByRole("dialog", { name: `组卷篮（${PAPER.length}）` }).getByRole("button", { name: "导出组卷" }).click();
    const composer = page.getByRole("dialog", { name: "组卷" });
    const left = composer.locator(".lr-composer-left");
    // Watched from the first frame on, while the stems are fetched and drawn.
    await left.waitFor();
    await left.evaluate((el) => {
      const w = window as unknown as { __leftTops: number[] };
      w.__leftTops = [el.scrollTop];
      el.addEventListener("scroll", () => w.__leftTops.push(el.scrollTop));
    });
    await until(async () => (await composer.locator(".lr-group-item-stem .lr-q-markup").count()) === PAPER.length, "every stem drawn", BUDGET.largeLibrary);
    await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
    expect(await page.evaluate(() => (window as unknown as { __leftTops: number[] }).__leftTops)).toEqual([0]);
    await app.screenshot("composer-large-top");

    const name = composer.getByLabel("试卷名称");
    const box = (await name.boundingBox())!;
    const leftBox = (await left.boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(leftBox.y);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.press("Control+a");
    await page.keyboard.type("万题期末卷");
    await expect(name).toHaveValue("万题期末卷");
    expect(await left.evaluate((el) => el.scrollTop)).toBe(0);

    // Nameless: refused before anything is composed, without a code.
    await name.fill("");
    await composer.getByRole("button", { name: "导出 PDF" }).click();
    await expect(composer.locator(".lr-error-bar span")).toHaveText("请填写试卷名称");
    await app.screenshot("composer-large-refused");
  });
});
