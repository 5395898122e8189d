// What the teacher types into the search box stays there while the page
// reads the library again, and the search runs on it; an open of another
// library clears the box only when nothing was typed since the open began.
import type { Page } from "playwright-core";
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test, until, type Call } from "../harness/fixture";
import type { TestHost } from "../harness/host";
import { largeId, writeLargeLibrary } from "../harness/large";
import { openSettings } from "../settings/open";

const box = (page: Page) => page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" });

// The text of the last search the page asked for.
async function lastSearch(host: TestHost): Promise<string | undefined> {
  const calls = (await host.get<Call[]>("calls")).filter((c) => c.command === "search");
  return (calls.at(-1)?.args.query as { query?: string } | undefined)?.query;
}

const searchCount = async (host: TestHost) => (await host.get<Call[]>("calls")).filter((c) => c.command === "search").length;

// The box holds `text`, and a search asked for after `after` searches ran on it.
async function searchedFor(page: Page, host: TestHost, text: string, after: number) {
  await expect(box(page)).toHaveValue(text);
  await until(async () => (await searchCount(host)) > after && (await lastSearch(host)) === text, `a search for ${text}`);
  await expect(box(page)).toHaveValue(text);
}

async function history(page: Page): Promise<string[]> {
  return JSON.parse((await page.evaluate(() => localStorage.getItem("lr-libpath-history"))) ?? "[]");
}

describe("the search text", () => {
  test("survives the library read again and the index rebuilt, typed during or before", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();

    // Read again from the workspace's menu, the keys typed while it runs.
    await box(page).click();
    await page.keyboard.type("函");
    let before = await searchCount(host);
    const { next: read } = await host.events();
    await page.locator(".lr-list-scroller").click({ button: "right", position: { x: 5, y: 5 } });
    await page.getByRole("menuitem", { name: "刷新" }).click();
    await box(page).click();
    await page.keyboard.press("End");
    await page.keyboard.type("数", { delay: 30 });
    await until(async () => (await host.get<Call[]>("calls")).filter((c) => c.command === "scan_library").length >= 2, "the library read again");
    await searchedFor(page, host, "函数", before);
    // The read has ended (a rebuild asked during it is refused): the text is still there.
    await until(
      async () => (await host.events(read)).events.some((e) => e.event === "library://scan-result"),
      "the end of the read",
    );
    await until(async () => (await page.locator(".lr-card[data-qid]").count()) > 0, "the cards after the read");
    await expect(box(page)).toHaveValue("函数");

    // The index rebuilt from the settings: its new counts are read with the text kept.
    before = await searchCount(host);
    const dialog = await openSettings(page);
    await dialog.getByRole("tab", { name: "高级" }).click();
    await dialog.getByRole("button", { name: "重建索引" }).click();
    await expect(dialog.getByRole("tabpanel")).toContainText("已重建索引");
    await dialog.getByRole("button", { name: "关闭" }).last().click();
    await searchedFor(page, host, "函数", before);
    await app.screenshot("search-text-after-rebuild");
  });

  test("typed while another library opens, is kept; untouched, is cleared by the next open", { timeout: testLimit(BUDGET.largeLibrary) }, async ({ host, launch }) => {
    // Not scanned before: its first scan outlasts the typing.
    const large = writeLargeLibrary(host.root);
    const app = await launch({ storage: { "lr-libpath-history": JSON.stringify([host.library, large]) } });
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await box(page).click();
    await page.keyboard.type("旧的");

    const switcher = page.getByRole("button", { name: "切换题库" });
    await switcher.click();
    await page.getByRole("menuitem", { name: "万题库" }).click();
    await box(page).click();
    await page.keyboard.press("Control+A");
    const wanted = largeId(42);
    await page.keyboard.type(wanted, { delay: 20 });
    expect((await history(page))[0], "typed while the open ran").toBe(host.library);
    const before = await searchCount(host);
    await expect(switcher).toContainText("万题库", { timeout: BUDGET.largeLibrary });
    await searchedFor(page, host, wanted, before);
    await until(async () => (await page.locator(".lr-card[data-qid]").first().getAttribute("data-qid")) === wanted, "the question typed found");
    await app.screenshot("search-text-kept-through-open");

    // Nothing typed since: the open of the sample library clears the box.
    await switcher.click();
    await page.getByRole("menuitem", { name: "示例题库" }).click();
    await expect(switcher).toContainText("示例题库");
    await expect(box(page)).toHaveValue("");
    await until(async () => (await lastSearch(host)) === "", "the search without text");
  });
});
