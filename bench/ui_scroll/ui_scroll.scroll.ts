// Scrolling a 10,000-question library in the list and card views: the
// longest main-thread task while scrolling, the time from opening the page
// to the first drawn rows, and beside them the search command's own time.
// Run: cd app/web && node node_modules/vitest/vitest.mjs run -c vitest.bench.config.ts
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test, until } from "../../app/web/e2e/harness/fixture";
import { longestTask, scrollToEnd, watchLongTasks } from "../../app/web/e2e/harness/scroll";

const COUNT = 10_000;
const TYPES = ["单选题", "填空题", "判断题", "解答题"];

function question(i: number): string {
  const id = `gen-${String(i).padStart(5, "0")}`;
  const type = TYPES[i % TYPES.length];
  const body =
    type === "单选题"
      ? `第 ${i} 题：若 $x^2 = ${i}$，则 $x$ 的值为\\paren\n\\begin{choices}\n\\item* $\\sqrt{${i}}$\n\\item $${i}$\n\\item $-${i}$\n\\item $0$\n\\end{choices}`
      : type === "填空题"
        ? `第 ${i} 题：$${i} + 1 =$ \\fillin[${i + 1}]。`
        : type === "判断题"
          ? `第 ${i} 题：$${i}$ 是偶数。\\paren[${i % 2 === 0 ? "\\true" : "\\false"}]`
          : `第 ${i} 题：求 $\\int_0^{${i}} x\\,dx$。`;
  return (
    `%%LORVIX-META v=0.1\n%% id: ${id}\n%% type: ${type}\n%% subject: 数学\n%% chapter: 章节${i % 20}/小节${i % 5}\n` +
    `%% difficulty: ${i % 101}\n%% tags: [标签${i % 30}]\n%%END-META\n\n\\begin{question}\n${body}\n\\end{question}\n`
  );
}

function generate(root: string): string {
  const lib = join(root, "libraries", "big");
  for (let i = 0; i < COUNT; i++) {
    const dir = join(lib, "items", `gen-${String(i).padStart(5, "0")}.q`);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "source.lrq"), question(i));
  }
  writeFileSync(
    join(lib, ".lorvixlib"),
    JSON.stringify({ schema: "0.2", id: "lib_big", name: "万题库", subject: "数学", stage: "高中", createdAt: "2026-01-01T00:00:00Z" }),
  );
  return lib;
}

test("scrolling ten thousand questions", async ({ host, launch }) => {
  const lib = generate(host.root);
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
