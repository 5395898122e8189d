// The panes follow the window: at 1,000 px the inspector is a sheet opened by
// the right toggle, at 1,280 px a pane; the stored language applies without
// a reload; the context menu toggles the theme.
import type { Locator } from "playwright-core";
import { describe } from "vitest";
import { expect, test, type Call } from "../harness/fixture";
import { openSettings } from "../settings/open";

describe("layout", () => {
  test("at 1000 px the inspector is a sheet, at 1280 px a pane", async ({ launch }) => {
    const app = await launch({ width: 1000 });
    const { page } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await expect(page.locator('[data-pane="sidebar"]')).toBeVisible();
    await expect(page.locator('[data-pane="inspector"]')).toHaveCount(0);
    await app.screenshot("workspace-1000");

    await page.getByRole("button", { name: "切换右栏" }).click();
    const sheet = page.getByRole("dialog", { name: "题目详情" });
    await expect(sheet).toContainText("未选中题目");
    await app.screenshot("right-sheet-1000");
    await page.keyboard.press("Escape");
    await expect(sheet).toHaveCount(0);

    await page.getByRole("button", { name: "切换右栏" }).click();
    await expect(sheet).toBeVisible();
    await page.setViewportSize({ width: 1280, height: 820 });
    await expect(sheet).toHaveCount(0);
    const inspector = page.locator('[data-pane="inspector"]');
    await expect(inspector).toContainText("在中间列表点选一题查看详情");
    await app.screenshot("workspace-1280");

    await page.getByRole("button", { name: "切换右栏" }).click();
    await expect(inspector).toHaveCount(0);
    await expect(page.getByRole("dialog")).toHaveCount(0);
  });

  test("a stored English preference shows English without a reload", async ({ launch }) => {
    const app = await launch();
    const { page, context } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await page.evaluate(() => ((window as unknown as { __sameDocument: number }).__sameDocument = 1));
    const other = await context.newPage();
    await other.goto(page.url());
    await other.evaluate(() => localStorage.setItem("lr-locale", '"en"'));
    await page.getByRole("main", { name: "Lorvix workspace" }).waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("en");
    await expect(page.getByRole("navigation").getByRole("button").first().locator("span").first()).toHaveText("All");
    expect(await page.evaluate(() => (window as unknown as { __sameDocument?: number }).__sameDocument)).toBe(1);
    await other.close();
  });

  test("the right-click menu toggles the theme and tells the window", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await page.locator('[data-pane="inspector"]').click({ button: "right" });
    const menu = page.getByRole("menu");
    await expect(menu.getByRole("menuitem")).toHaveText(["刷新", "排列方式", "显示左栏", "显示右栏", "切换深浅色"]);
    await menu.getByRole("menuitem", { name: "切换深浅色" }).click();
    await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
    await expect(page.locator("html")).toHaveClass(/\bdark\b/);
    await app.screenshot("workspace-dark-1280");
    const syncs = (await host.get<Call[]>("calls")).filter((c) => c.command === "window_sync_theme").map((c) => c.args);
    expect(syncs.at(-1)).toEqual({ dark: true });
    expect(await page.evaluate(() => localStorage.getItem("lr-theme"))).toBe('"dark"');
  });
});

describe("tooltips", () => {
  // The interface's own tips, not the browser's (which stay after a click and
  // lie under the pointer, over what is next to it).
  test("a tip shows on hover, goes with the click and keeps off the control beside it", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    const tip = page.getByRole("tooltip");
    const apart = async (a: Locator, b: Locator) => {
      const [x, y] = [(await a.boundingBox())!, (await b.boundingBox())!];
      return x.x + x.width <= y.x || y.x + y.width <= x.x || x.y + x.height <= y.y || y.y + y.height <= x.y;
    };

    // The library switcher: the tip goes when its menu opens under it.
    const switcher = page.getByRole("button", { name: "切换题库" });
    await switcher.hover();
    await expect(tip).toHaveText("点击打开或创建题库");
    expect(await switcher.getAttribute("title")).toBeNull();
    await switcher.click();
    await page.locator(".lr-switcher-menu").getByRole("heading", { name: "当前题库" }).waitFor();
    await expect(tip).toHaveCount(0);
    await switcher.click();

    // The basket's compose button: the composer it opens has no tip over it.
    await page.locator(".lr-card[data-qid]").first().getByRole("button", { name: "选入组卷" }).click();
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    const compose = page.getByRole("button", { name: "导出组卷" });
    await compose.hover();
    await expect(tip).toHaveText("进入组卷编辑器(填表 → 导出 exam-zh PDF)");
    expect(await compose.getAttribute("title")).toBeNull();
    await compose.click();
    await expect(page.getByRole("dialog", { name: /组卷/ }).first()).toBeVisible();
    await expect(tip).toHaveCount(0);
    await page.keyboard.press("Escape");

    // The OCR row's expander: its tip leaves the key's 保存 free, before and after the click.
    const dialog = await openSettings(page);
    await dialog.getByRole("tab", { name: "OCR" }).click();
    const row = dialog.locator(".lr-ocr-row").filter({ hasText: "MinerU" }).first();
    const expander = row.getByRole("button", { name: "展开设置" });
    await expander.click();
    const save = row.getByRole("button", { name: "保存", exact: true });
    await save.waitFor();
    await expect(tip).toHaveCount(0);
    await page.mouse.move(0, 0);
    await expander.hover();
    await expect(tip).toHaveText("展开设置");
    expect(await expander.getAttribute("title")).toBeNull();
    expect(await apart(tip, save)).toBe(true);
    expect(await apart(tip, expander)).toBe(true);
    await app.screenshot("tooltip-ocr-expander");
  });
});
