// The bottom bar on the sample library: the library's name and sizes, the
// selected question, and counts that follow an approval, a sync and an
// index rebuild without a restart.
import { writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import type { Page } from "playwright-core";
import { expect, test } from "../harness/fixture";
import { openSettings } from "../settings/open";

const stats = (page: Page) => page.locator('.lr-bottombar [data-module="library-stats"]');
const all = (page: Page) => page.locator(".lr-sidebar-entry", { hasText: "全部" }).locator(".lr-sidebar-count");

const question = (id: string, stem: string) => `%%LORVIX-META v=0.1
%% id: ${id}
%% type: 判断题
%% answer: true
%% subject: 数学
%%END-META

\\begin{question}
${stem}\\paren[\\true]
\\end{question}
`;

describe("bottom bar", () => {
  test("names the library, its size and the view; the selected question with its place in the view", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await expect(stats(page)).toHaveText("示例题库 · 共 45 题 · 当前视图 45 题");

    const first = page.locator(".lr-card[data-qid]").first();
    const qid = (await first.getAttribute("data-qid"))!;
    await first.click();
    await expect(page.locator('.lr-bottombar [data-module="selected-question"]')).toHaveText(
      new RegExp(`^ID ${qid} · (选择|判断|填空|解答|材料/复合|未知) · \\d+ 字 · 1/45$`),
    );

    // A narrower view: the view count follows, the library's size does not.
    await page.getByRole("combobox", { name: "题型" }).selectOption("判断题");
    // The count follows once the narrower list is read.
    await expect(stats(page)).toHaveText(/^示例题库 · 共 45 题 · 当前视图 (?!45 )\d+ 题$/);
    await app.screenshot("bottombar-stats");

    // The error button's tooltip takes no click from what lies under it.
    const bell = page.getByRole("button", { name: "错误通知" });
    await bell.hover();
    const tip = page.getByRole("tooltip");
    await tip.waitFor();
    const box = (await tip.boundingBox())!;
    const under = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[role="tooltip"]') === null, [box.x + box.width / 2, box.y + box.height / 2]);
    expect(under).toBe(true);
  });

  test("a question another device put in the cloud is counted after the sync that brings it", async ({ host, launch }) => {
    await host.post("sync/start", {});
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    const { libraryUuid } = await host.invoke<{ libraryUuid: string }>("cloud_sync_status", { libraryPath: host.library });
    await page.getByRole("button", { name: "切换题库" }).click();
    await page.getByRole("button", { name: "编辑题库信息" }).click();
    const panel = page.getByRole("region", { name: "云同步" });
    await panel.getByRole("button", { name: "注册到云端" }).click();
    await panel.getByText("尚未同步过").waitFor();
    await panel.getByRole("button", { name: "立即同步" }).click();
    await page.locator(".lr-toast", { hasText: /^推送 45 题/ }).waitFor();
    await host.post("sync/edit", { libraryId: libraryUuid, localQid: "bar-cloud", sourceTex: question("bar-cloud", "云端来的题。") });
    await panel.getByRole("button", { name: "立即同步" }).click();
    await expect(all(page)).toHaveText("46");
    await expect(stats(page)).toHaveText(/^示例题库 · 共 46 题 · /);
  });

  test("the sidebar and the bar count an approved candidate and a rebuilt index at once", async ({ host, launch }) => {
    await host.scanLibrary();
    await host.invoke("import_stage_texts", { libPath: host.library, files: [{ fileName: "a.tex", content: question("bar-approved", "地球绕太阳转。") }] });
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await expect(all(page)).toHaveText("45");

    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    await page.locator(".lr-inbox-card").first().click();
    await page.getByRole("button", { name: "入库", exact: true }).click();
    await expect(all(page)).toHaveText("46");
    await expect(stats(page)).toHaveText(/^示例题库 · 共 46 题 · /);

    // A question written behind the window's back counts once the index is rebuilt.
    const dir = join(host.library, "items", "bar-behind.q");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "source.lrq"), question("bar-behind", "月亮绕地球转。"));
    const dialog = await openSettings(page);
    await dialog.getByRole("tab", { name: "高级" }).click();
    await dialog.getByRole("button", { name: "重建索引" }).click();
    await expect(dialog.getByRole("tabpanel")).toContainText("已重建索引（47 题");
    await dialog.getByRole("button", { name: "关闭" }).last().click();
    await expect(all(page)).toHaveText("47");
    await expect(stats(page)).toHaveText(/^示例题库 · 共 47 题 · /);
    await app.screenshot("bottombar-after-rebuild");
  });
});
