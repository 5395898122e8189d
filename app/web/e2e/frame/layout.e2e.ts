// The panes follow the window: at 1,000 px the inspector is a sheet opened by
// the right toggle, at 1,280 px a pane; the stored language applies without
// a reload; the context menu toggles the theme.
import type { Locator, Page } from "playwright-core";
import { describe } from "vitest";
import { openEditor } from "../harness/editor";
import { expect, test, until, type Call } from "../harness/fixture";
import type { TestHost } from "../harness/host";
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

// Whether two boxes on the page do not overlap.
async function apart(a: Locator, b: Locator): Promise<boolean> {
  const [x, y] = [(await a.boundingBox())!, (await b.boundingBox())!];
  return x.x + x.width <= y.x || y.x + y.width <= x.x || x.y + x.height <= y.y || y.y + y.height <= x.y;
}

describe("tooltips", () => {
  // The interface's own tips, not the browser's (which stay after a click and
  // lie under the pointer, over what is next to it).
  test("a tip shows on hover, goes with the click and keeps off the control beside it", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    const tip = page.getByRole("tooltip");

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

// The elements that would show the browser's own tip: none but a frame's
// accessible name.
const nativeTips = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("[title]")]
      .filter((el) => el.tagName !== "IFRAME")
      .map((el) => `<${el.tagName.toLowerCase()} class="${el.getAttribute("class") ?? ""}"> ${el.getAttribute("title")}`),
  );

describe("tooltips everywhere", () => {
  // One candidate in the inbox, for the review's tips.
  const stageOne = async (host: TestHost) => {
    await host.scanLibrary();
    await host.invoke("import_stage_texts", { libPath: host.library, files: [{ fileName: "a.tex", content: CHOICE }] });
  };
  const CHOICE = `%%LORVIX-META v=0.1\n%% id: tip-a\n%% type: 单选题\n%% answer: [A]\n%% subject: 数学\n%%END-META\n\n\\begin{question}\n下列说法正确的是\n\\begin{choices}\n\\item* 甲\n\\item 乙\n\\end{choices}\n\\end{question}\n`;

  test("a tip goes with its click: new folder, full-screen review, add media, closing the composer", async ({ host, launch }) => {
    await stageOne(host);
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    const tip = page.getByRole("tooltip");

    // The new folder's name field comes up free of the button's tip.
    const folders = page.locator(".lr-pane .lr-folders");
    const newFolder = folders.getByRole("button", { name: "新建文件夹" });
    await newFolder.hover();
    await expect(tip).toHaveText("新建文件夹");
    expect(await newFolder.getAttribute("title")).toBeNull();
    await newFolder.click();
    const name = folders.getByRole("textbox", { name: "文件夹名称" });
    await name.waitFor();
    await expect(tip).toHaveCount(0);
    await app.screenshot("tooltip-new-folder-gone");
    await name.press("Escape");

    // The full-screen review: its tip leaves with the click.
    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    await page.locator(".lr-inbox-card").first().click();
    const fullScreen = page.getByRole("button", { name: "全屏审核" });
    await fullScreen.hover();
    await expect(tip).toHaveText("侧栏空间有限，切换到全屏可同时编辑与预览");
    await fullScreen.click();
    await page.locator(".lr-review[data-wide]").waitFor();
    await expect(tip).toHaveCount(0);
    await page.keyboard.press("Escape");
    await expect(page.locator(".lr-review[data-wide]")).toHaveCount(0);
    await page.locator(".lr-sidebar-entry", { hasText: "全部" }).click();

    // Adding media: the picker is cancelled, the tip is gone all the same.
    await host.post("dialog", { command: "plugin:dialog|open", answer: null });
    const editor = await openEditor(page, "math-func-001");
    const addMedia = editor.getByRole("button", { name: "添加媒体" });
    await addMedia.hover();
    await expect(tip).toContainText("从本机选择图片、音频或视频");
    await addMedia.click();
    await until(async () => (await host.get<Call[]>("dialog-calls")).some((c) => c.command === "plugin:dialog|open"), "the picker asked");
    await expect(tip).toHaveCount(0);
    await editor.getByRole("button", { name: /返回/ }).click();
    await expect(editor).toHaveCount(0);

    // Closing the composer leaves no tip where its button was.
    await page.locator(".lr-card[data-qid]").first().getByRole("button", { name: "选入组卷" }).click();
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    await page.getByRole("button", { name: "导出组卷" }).click();
    const composer = page.getByRole("dialog", { name: /组卷/ }).first();
    const close = composer.getByRole("button", { name: "关闭组卷器" });
    await close.hover();
    await expect(tip).toHaveText("关闭组卷器");
    expect(await apart(tip, close)).toBe(true);
    await close.click();
    await expect(close).toHaveCount(0);
    await expect(tip).toHaveCount(0);
    expect(app.errors).toEqual([]);
  });

  test("no screen a teacher walks through carries a browser tip", async ({ host, launch }) => {
    await stageOne(host);
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    const seen: Record<string, string[]> = {};
    const look = async (screen: string) => {
      const tips = await nativeTips(page);
      if (tips.length) seen[screen] = tips;
    };
    await look("list");
    for (const view of ["网格", "瀑布流", "紧凑"]) {
      await page.getByRole("radio", { name: view, exact: true }).click();
      await look(view);
    }
    await page.getByRole("radio", { name: "列表", exact: true }).click();
    await page.locator(".lr-card[data-qid]").first().click();
    await page.locator(".lr-detail").waitFor();
    await look("detail");

    const editor = await openEditor(page, "math-func-001");
    await look("editor");
    await editor.getByRole("button", { name: /返回/ }).click();

    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    await page.locator(".lr-inbox-card").first().click();
    await page.locator(".lr-review").waitFor();
    await look("inbox");
    await page.getByRole("button", { name: "全屏审核" }).click();
    await page.locator(".lr-review[data-wide]").waitFor();
    await look("review run");
    await page.keyboard.press("Escape");

    await page.locator(".lr-sidebar-entry", { hasText: "教研分析" }).click();
    await page.locator(".lr-analysis, [role=tablist]").first().waitFor();
    await look("analysis");
    await page.locator(".lr-sidebar-entry", { hasText: "全部" }).click();

    await page.locator(".lr-card[data-qid]").first().getByRole("button", { name: "选入组卷" }).click();
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    await look("basket");
    await page.getByRole("button", { name: "导出组卷" }).click();
    await page.getByRole("dialog", { name: /组卷/ }).first().waitFor();
    await look("composer");
    await page.keyboard.press("Escape");

    const dialog = await openSettings(page);
    for (const tab of await dialog.getByRole("tab").all()) {
      await tab.click();
      await look("settings " + (await tab.innerText()));
    }
    expect(seen).toEqual({});
  });
});
