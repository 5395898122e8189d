// Layout as a teacher sees it at the window's size: the filter panel's
// buttons, the compact rows, the basket's cut stems and the editor's header
// under a long save error.
import { describe } from "vitest";
import type { Locator } from "playwright-core";
import { expect, test, until } from "../harness/fixture";
import { openEditor } from "../harness/editor";

// One line of text high: a button whose label wrapped is taller.
async function oneLine(button: Locator): Promise<boolean> {
  return button.evaluate((b) => {
    const style = getComputedStyle(b);
    const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.4;
    return b.getBoundingClientRect().height < line * 2 + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
  });
}

// Wholly inside the box of its scrolling panel, once scrolled to.
async function wholeInPanel(button: Locator, panel: Locator): Promise<boolean> {
  await button.scrollIntoViewIfNeeded();
  const b = (await button.boundingBox())!;
  const p = (await panel.boundingBox())!;
  return b.x >= p.x && b.y >= p.y && b.x + b.width <= p.x + p.width + 0.5 && b.y + b.height <= p.y + p.height + 0.5;
}

describe("layout", () => {
  test("the filter panel's preset and clear buttons stand whole on one line", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.getByRole("button", { name: "筛选题目" }).click();
    const panel = page.getByRole("region", { name: "题目筛选" });
    await panel.waitFor();
    const save = panel.getByRole("button", { name: "保存当前" });
    const clear = panel.getByRole("button", { name: "清空", exact: true });
    expect(await oneLine(save)).toBe(true);
    expect(await oneLine(clear)).toBe(true);
    expect(await wholeInPanel(clear, panel)).toBe(true);
    await app.screenshot("filter-panel-1280");
  });

  test("compact rows hold the handle, type, basket mark, difficulty and the question only", async ({ launch }) => {
    const app = await launch({ storage: { "lr-view": JSON.stringify("compact") } });
    const { page } = app;
    await page.locator(".lr-card[data-qid] .lr-q").first().waitFor();
    await until(async () => (await page.locator(".lr-list-scroller").getAttribute("data-view")) === "compact", "the compact view");
    const rows = page.locator(".lr-card[data-qid]");
    await until(async () => (await rows.count()) > 5, "compact rows");
    expect(await page.locator(".lr-card[data-qid] :is(.lr-q-answer, .lr-q-solution, .lr-q-analysis)").count()).toBe(0);
    await app.screenshot("browser-compact-1280");
  });

  test("a basket stem cut short never shows raw TeX", async ({ host, launch }) => {
    // Questions whose stems run past the cut inside a formula.
    const app = await launch({
      storage: { "lr-basket-by-library": JSON.stringify({ [host.library]: ["math-func-001", "math-set-001", "math-vec-001", "phy-mech-002"] }) },
    });
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    const drawer = page.getByRole("dialog", { name: "组卷篮（4）" });
    const stems = drawer.locator(".lr-basket-entry .lr-q-markup");
    await until(async () => (await stems.count()) === 4, "four stems");
    // What is drawn: the formulas' hidden MathML copy of their TeX left out.
    const shown = await stems.evaluateAll((els) =>
      els.map((el) => {
        const copy = el.cloneNode(true) as HTMLElement;
        copy.querySelectorAll(".katex-mathml").forEach((m) => m.remove());
        return copy.textContent ?? "";
      }),
    );
    for (const text of shown) expect(text).not.toMatch(/[$\\]/);
    await app.screenshot("basket-stems");
  });

  test("a long save error leaves the editor's buttons on one line and names what to do", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    const editor = await openEditor(page, "chn-word-001");
    // Another id in the META block: the save is refused with the backend's long text.
    await editor.locator(".cm-line", { hasText: "%% id: chn-word-001" }).click();
    await page.keyboard.press("End");
    await page.keyboard.type("-copy-with-a-much-longer-name");
    await editor.getByRole("button", { name: "保存", exact: true }).click();
    const status = editor.locator(".lr-editor-status");
    await until(async () => ((await status.textContent()) ?? "").startsWith("保存被拒"), "the refusal");
    const text = (await status.textContent())!;
    expect(text).not.toContain("另存");
    expect(text).toContain("改回 `chn-word-001`");
    const buttons = editor.locator(".lr-editor-head button");
    const tops = new Set<number>();
    for (const b of await buttons.all()) {
      expect(await oneLine(b)).toBe(true);
      tops.add(Math.round((await b.boundingBox())!.y));
    }
    expect(tops.size).toBe(1);
    await app.screenshot("editor-long-save-error");
  });
});
