// A library of ten thousand questions keeps the teacher's place: the compact
// view taken at the end of the list shows the end, the list view taken back
// shows the same questions; a saved question stays where it was listed; the
// detail shows only one of the search's hits. A new search starts at its
// first hit, and Ctrl+F takes the box with its text chosen, to be typed over.
import type { Locator, Page } from "playwright-core";
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test, until, type Call } from "../harness/fixture";
import type { TestHost } from "../harness/host";
import { LARGE_COUNT, largeId, openLarge } from "../harness/large";
import { scrollToEnd } from "../harness/scroll";

const LIMIT = { timeout: testLimit(BUDGET.largeLibrary, BUDGET.largeLibrary) };

// The cards inside the list's visible area, top to bottom, with where they are.
function shownCards(list: Locator) {
  return list.evaluate((el) => {
    const view = el.getBoundingClientRect();
    return [...el.querySelectorAll<HTMLElement>(".lr-card")]
      .map((c) => ({ qid: c.dataset.qid ?? null, box: c.getBoundingClientRect() }))
      .filter(({ box }) => box.bottom > view.top && box.top < view.bottom)
      .sort((a, b) => a.box.top - b.box.top)
      .map(({ qid, box }) => ({ qid, top: box.top - view.top, bottom: box.bottom - view.top, height: view.height }));
  });
}

// Every card in view drawn, none a placeholder.
async function drawn(list: Locator) {
  return until(async () => {
    const cards = await shownCards(list);
    return cards.length > 0 && cards.every((c) => c.qid !== null) ? cards : null;
  }, "the cards in view drawn", BUDGET.largeLibrary);
}

const number = (qid: string) => Number(qid.slice(4));

// The searches the page has asked for and been answered.
async function searchesAnswered(host: TestHost) {
  const [calls, running] = await Promise.all([host.get<Call[]>("calls"), host.get<string[]>("running")]);
  return calls.filter((c) => c.command === "search").length - running.filter((c) => c === "search").length;
}

async function statusPosition(page: Page) {
  const m = /(\d+)\/10000/.exec(await page.locator(".lr-bottombar").innerText());
  return m ? Number(m[1]) : null;
}

describe("a large list keeps the teacher's place", () => {
  test("the compact view taken at the end shows the end whole; the list view taken back shows the same questions", LIMIT, async ({ host, launch }) => {
    const { app } = await openLarge(host, launch);
    const { page } = app;
    const list = page.locator(".lr-list-scroller");
    await scrollToEnd(page, ".lr-list-scroller");
    const atEnd = await drawn(list);
    expect(atEnd.at(-1)!.qid).toBe(largeId(LARGE_COUNT - 1));

    // No wheel turns after the switch.
    await page.getByRole("radio", { name: "紧凑" }).click();
    await until(async () => (await list.getAttribute("data-view")) === "compact", "the compact view");
    const compact = await drawn(list);
    await app.screenshot("browser-large-compact-end");
    // The pane is full of whole rows, down to the last question.
    expect(compact.length).toBeGreaterThanOrEqual(5);
    expect(compact.at(-1)!.qid).toBe(largeId(LARGE_COUNT - 1));
    expect(compact.at(-1)!.bottom).toBeLessThanOrEqual(compact.at(-1)!.height + 1);
    for (const c of compact.slice(1)) expect(c.top).toBeGreaterThanOrEqual(0);

    // Back in the list view: the questions the compact view began with.
    const first = number(compact[1].qid!);
    await page.getByRole("radio", { name: "列表" }).click();
    await until(async () => (await list.getAttribute("data-view")) === "list", "the list view");
    const back = await drawn(list);
    expect(Math.abs(number(back[0].qid!) - first)).toBeLessThanOrEqual(1);
    await app.screenshot("browser-large-list-back");
  });

  test("a saved question keeps its place in the list, and the detail leaves with a search that does not find it", LIMIT, async ({ host, launch }) => {
    const { app } = await openLarge(host, launch);
    const { page } = app;
    const list = page.locator(".lr-list-scroller");
    await page.mouse.move(560, 400);
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, 400);
    const before = await drawn(list);
    const edited = before[1].qid!;
    await page.locator(`.lr-card[data-qid="${edited}"]`).click();
    await until(async () => (await statusPosition(page)) === number(edited) + 1, "the position in the bottom bar");
    const place = before[1].top;

    await page.locator(`.lr-detail[data-qid="${edited}"]`).getByRole("button", { name: "编辑题目" }).click();
    const editor = page.getByRole("dialog", { name: "题目编辑器" });
    await editor.locator(".cm-content").waitFor();
    const tags = editor.getByLabel(/^标签/);
    await tags.fill("改过的题");
    await tags.blur();
    const searches = await searchesAnswered(host);
    await editor.getByRole("button", { name: "保存", exact: true }).click();
    await expect(editor.getByRole("status")).toHaveText("已保存", { timeout: BUDGET.largeLibrary });
    await page.keyboard.press("Escape");
    await editor.waitFor({ state: "detached" });

    // The list read again after the save: the question where it was, with its new tag.
    await until(async () => (await searchesAnswered(host)) > searches, "the list searched again", BUDGET.largeLibrary);
    const card = page.locator(`.lr-card[data-qid="${edited}"]`);
    await expect(card.locator(".lr-tag")).toHaveText("改过的题", { timeout: BUDGET.largeLibrary });
    await until(async () => (await statusPosition(page)) === number(edited) + 1, "the same position after the save");
    const after = await drawn(list);
    expect(after.map((c) => c.qid)).toEqual(before.map((c) => c.qid));
    expect(Math.abs(after[1].top - place)).toBeLessThan(2);
    await app.screenshot("browser-large-saved-in-place");

    // A search that does not find it: the detail goes with it.
    await page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" }).fill("第 7 题");
    await until(async () => (await page.locator(".lr-card[data-qid]").count()) > 0 && (await card.count()) === 0, "the search's hits", BUDGET.largeLibrary);
    await expect(page.locator(".lr-detail")).toHaveCount(0);
    await expect(page.locator(".lr-inspector-empty")).toBeVisible();
    await app.screenshot("browser-large-search-detail");
  });

  test("a new search typed at the end of the list shows its first hits; Ctrl+F chooses the old text to be typed over", LIMIT, async ({ host, launch }) => {
    const { app } = await openLarge(host, launch);
    const { page } = app;
    const list = page.locator(".lr-list-scroller");
    const box = page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" });
    await scrollToEnd(page, ".lr-list-scroller");
    expect((await drawn(list)).at(-1)!.qid).toBe(largeId(LARGE_COUNT - 1));

    // The first hits of each search, from the top of the list.
    const atTop = async (what: string) => {
      await until(async () => {
        const cards = await shownCards(list);
        const first = await list.locator(".lr-list-row").first().getAttribute("data-index");
        return cards.length > 0 && cards.every((c) => c.qid !== null) && first === "0" && cards[0].top >= 0 ? true : null;
      }, `${what} shown from its first hit`, BUDGET.largeLibrary).catch(async (e) => {
        await app.screenshot("browser-large-search-not-at-top");
        throw new Error(`${(e as Error).message}: the list is at ${await list.evaluate((el) => el.scrollTop)} px`);
      });
      expect(await list.evaluate((el) => el.scrollTop)).toBe(0);
    };
    const searches = await searchesAnswered(host);
    await box.click();
    await page.keyboard.type("第 7");
    await until(async () => (await searchesAnswered(host)) > searches && (await page.locator(".lr-bottombar").innerText()).includes("当前视图"), "the search answered", BUDGET.largeLibrary);
    await atTop("the search typed at the end");
    await app.screenshot("browser-large-new-search-top");

    // Away from the box and back by Ctrl+F: what is typed replaces the old text.
    await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator(".lr-card[data-qid]").last().click();
    await page.keyboard.press("Control+f");
    expect(await box.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("第 8");
    await expect(box).toHaveValue("第 8");
    await atTop("the search typed after Ctrl+F");
    // In the box already, Ctrl+F chooses its text all the same.
    await page.keyboard.press("Control+f");
    await page.keyboard.type(largeId(4242));
    await expect(box).toHaveValue(largeId(4242));
    await until(async () => (await page.locator(".lr-card[data-qid]").first().getAttribute("data-qid")) === largeId(4242), "the question typed found", BUDGET.largeLibrary);
  });
});
