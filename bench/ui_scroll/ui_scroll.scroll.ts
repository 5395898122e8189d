// Scrolling a 10,000-question library in the list and card views: the
// longest main-thread task while scrolling, the time from opening the page
// to the first drawn rows, and beside them the search command's own time.
// Run: cd app/web && node node_modules/vitest/vitest.mjs run -c vitest.bench.config.ts
import { expect, test, until } from "../../app/web/e2e/harness/fixture";
import { LARGE_COUNT as COUNT, writeLargeLibrary } from "../../app/web/e2e/harness/large";
import { longestTask, scrollToEnd, watchLongTasks } from "../../app/web/e2e/harness/scroll";

test("scrolling ten thousand questions", async ({ host, launch }) => {
  const lib = writeLargeLibrary(host.root);
  await host.scanLibrary(lib); // the index exists before the page opens it
  const started = Date.now();
  const { page } = await launch({ library: false, storage: { "lr-libpath-history": JSON.stringify([lib]) }, height: 900 });
  await page.locator(".lr-card[data-qid] .lr-q").first().waitFor({ timeout: 120_000 });
  const firstRowsMs = Date.now() - started;
  await watchLongTasks(page);
  const startupLongest = await longestTask(page);

  const listMs = await scrollToEnd(page, ".lr-list-scroller");
  const listLongest = await longestTask(page);
  await page.getByRole("radio", { name: "网格" }).click();
  await until(async () => (await page.locator(".lr-list-scroller").getAttribute("data-view")) === "card", "the card view");
  const cardMs = await scrollToEnd(page, ".lr-list-scroller");
  const cardLongest = await longestTask(page);

  const query = { selKind: "all", typeFilter: "全部", query: "", excludeIds: [], sort: "", types: [], knowledgePoints: [], tags: [], excludeTags: [] };
  const searchRuns: number[] = [];
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    const ids = await host.invoke<string[]>("search", { query });
    searchRuns.push(performance.now() - t0);
    expect(ids).toHaveLength(COUNT);
  }
  const searchMs = [...searchRuns].sort((a, b) => a - b)[2];

  const result = {
    questions: COUNT,
    openToFirstRowsMs: firstRowsMs,
    longestTaskMs: { startup: startupLongest, listScroll: listLongest, cardScroll: cardLongest },
    scrollMs: { list: Math.round(listMs), card: Math.round(cardMs) },
    searchCommandMs: Math.round(searchMs * 10) / 10,
    target: "no long task over 50 ms while scrolling",
  };
  console.log(JSON.stringify(result, null, 2));
});
