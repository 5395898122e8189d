// Two thousand staged candidates in the inbox, scrolled end to end in the
// card and list views: the longest main-thread task while scrolling, the
// time from opening the inbox to the first drawn cards, and beside it the
// listing command's own time.
// Run: cd app/web && node node_modules/vitest/vitest.mjs run -c vitest.bench.config.ts bench/ui_inbox
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test, until } from "../../app/web/e2e/harness/fixture";
import { longestTask, scrollToEnd, watchLongTasks } from "../../app/web/e2e/harness/scroll";

const COUNT = 2_000;

// Candidates as the AI text import stages them; text-ai keeps them out of the
// deterministic batch list, so that the cards are what is measured.
function stageCandidates(library: string) {
  for (let i = 0; i < COUNT; i++) {
    const id = `bench-${String(i).padStart(5, "0")}`;
    const dir = join(library, ".pending-import", id);
    mkdirSync(dir, { recursive: true });
    const tex =
      `%%LORVIX-META v=0.1\n%% id: ${id}\n%% type: 单选题\n%% subject: 数学\n%% answer: [A]\n%%END-META\n\n` +
      `\\begin{question}\n第 ${i} 题：若 $x^2 = ${i}$，则 $x$ 的值为\n\\begin{choices}\n\\item* $\\sqrt{${i}}$\n\\item $${i}$\n\\end{choices}\n\\end{question}\n`;
    writeFileSync(
      join(dir, "candidate.json"),
      JSON.stringify({
        item_id: id,
        tex,
        type: "单选题",
        subject: "数学",
        answer: "A",
        confidence: 0.5 + (i % 50) / 100,
        source_type: "text-ai",
        source_ref: `bench.txt#L${i}`,
        dup_hint: null,
        status: "pending",
        created_at: "2026-12-19T08:00:00Z",
        note: null,
        lint: [],
        ocr: null,
        error: null,
        updated_at: null,
        flags: [],
        answer_verification: { status: "verified", verifier_answer: "A", reason: "" },
      }),
    );
  }
}

test("scrolling two thousand inbox candidates", async ({ host, launch }) => {
  stageCandidates(host.library);
  const { page } = await launch({ height: 900 });
  await page.locator(".lr-card[data-qid]").first().waitFor({ timeout: 120_000 });
  await watchLongTasks(page);
  await longestTask(page);
  const started = Date.now();
  await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
  await page.locator(".lr-inbox-card").first().waitFor({ timeout: 120_000 });
  const firstCardsMs = Date.now() - started;
  const openLongest = await longestTask(page);

  const cardMs = await scrollToEnd(page, ".lr-inbox-body");
  const cardLongest = await longestTask(page);
  await page.getByRole("combobox", { name: "视图" }).selectOption("list");
  await until(async () => (await page.locator(".lr-inbox-card").first().getAttribute("data-view")) === "list", "the list view");
  await longestTask(page);
  const listMs = await scrollToEnd(page, ".lr-inbox-body");
  const listLongest = await longestTask(page);

  const runs: number[] = [];
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    const items = await host.invoke<unknown[]>("inbox_list", { libPath: host.library });
    runs.push(performance.now() - t0);
    expect(items).toHaveLength(COUNT);
  }
  const listCommandMs = [...runs].sort((a, b) => a - b)[2];

  console.log(
    JSON.stringify(
      {
        candidates: COUNT,
        openInboxToFirstCardsMs: firstCardsMs,
        inboxListCommandMs: Math.round(listCommandMs * 10) / 10,
        longestTaskMs: { openInbox: openLongest, cardScroll: cardLongest, listScroll: listLongest },
        scrollMs: { card: Math.round(cardMs), list: Math.round(listMs) },
        target: "no long task over 50 ms while scrolling",
      },
      null,
      2,
    ),
  );
});
