// Thirty thousand staged workbook candidates in the inbox: the listing as the
// page fetches it (its request to the host, from the resource timing) and
// the time from its answer to the inbox's count in the sidebar; the time
// from clicking 收件箱 to the first drawn cards and batch rows, the longest
// main-thread task meanwhile; the page's JavaScript heap and element count
// once it shows them; and beside them the listing command's own time.
// Targets: open within 1 s, the page under 300 MB.
// Run (release host): LORVIX_UI_TEST_HOST=build/release/tools/ui-test-host/lorvix-ui-test-host \
//   node node_modules/vitest/vitest.mjs run -c vitest.bench.config.ts bench/ui_inbox/ui_inbox_large
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "../../app/web/e2e/harness/fixture";
import { longestTask, watchLongTasks } from "../../app/web/e2e/harness/scroll";

const COUNT = 30_000;

// Candidates as a workbook commit stages them: one second, ids in row order.
function stageCandidates(library: string) {
  const created = new Date().toISOString().replace(/\.\d+Z$/, "Z");
  for (let i = 0; i < COUNT; i++) {
    const id = `06hbk${String(i).padStart(8, "0")}`;
    const dir = join(library, ".pending-import", id);
    mkdirSync(dir, { recursive: true });
    const tex =
      `%%LORVIX-META v=0.1\n%% id: q${id}\n%% type: 单选题\n%% subject: 数学\n%% answer: [A]\n%%END-META\n\\begin{question}\n` +
      `  第 ${i + 1} 题：已知 $x^2 = ${i}$，且 $x$ 为正数，则 $x$ 的值为多少？\n  \\begin{choices}\n    \\item* $\\sqrt{${i}}$\n` +
      `    \\item $${i}$\n  \\end{choices}\n\\end{question}\n`;
    writeFileSync(
      join(dir, "candidate.json"),
      JSON.stringify({
        item_id: id,
        tex,
        type: "单选题",
        subject: "数学",
        answer: "[A]",
        confidence: 1,
        source_type: "excel",
        source_ref: `题库.xlsx!题库!R${i + 1}`,
        dup_hint: null,
        status: "pending",
        created_at: created,
        note: null,
        lint: [],
        ocr: null,
        error: null,
        updated_at: null,
        flags: [],
        answer_verification: null,
      }),
    );
  }
}

test("opening an inbox of thirty thousand candidates", async ({ host, launch }) => {
  stageCandidates(host.library);
  const { page, context } = await launch({ height: 900 });
  await page.locator(".lr-card[data-qid]").first().waitFor({ timeout: 120_000 });
  const entry = page.locator(".lr-sidebar-entry", { hasText: "收件箱" });
  await expect(entry.locator(".lr-sidebar-count")).toHaveText(String(COUNT), { timeout: 300_000 });
  const counted = await page.evaluate(() => performance.now());
  // The largest answer the page fetched is the listing.
  const listing = await page.evaluate(() => {
    const all = performance.getEntriesByType("resource") as PerformanceResourceTiming[];
    const it = all.filter((e) => e.name.includes("/__lorvix/invoke")).sort((a, b) => b.encodedBodySize - a.encodedBodySize)[0];
    return { fetchMs: it.responseEnd - it.startTime, end: it.responseEnd, mb: it.encodedBodySize / 1e6 };
  });
  await watchLongTasks(page);
  await longestTask(page);
  const started = Date.now();
  await entry.click();
  await page.locator(".lr-inbox-card").first().waitFor({ timeout: 120_000 });
  await page.locator(".lr-inbox-batch li").first().waitFor({ timeout: 120_000 });
  const firstPaintMs = Date.now() - started;
  const openLongest = await longestTask(page);
  await expect(page.locator(".lr-inbox-card").first()).toContainText("第 1 题");

  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("Performance.enable");
  const { metrics } = await cdp.send("Performance.getMetrics");
  const metric = (name: string) => metrics.find((m) => m.name === name)?.value ?? 0;
  const drawn = await page.evaluate(() => ({
    cards: document.querySelectorAll(".lr-inbox-card").length,
    batchRows: document.querySelectorAll(".lr-inbox-batch li").length,
  }));

  const runs: number[] = [];
  for (let i = 0; i < 3; i++) {
    const t0 = performance.now();
    const items = await host.invoke<unknown[]>("inbox_list", { libPath: host.library });
    runs.push(performance.now() - t0);
    expect(items).toHaveLength(COUNT);
  }
  const mb = (bytes: number) => Math.round(bytes / 1e5) / 10;
  console.log(
    JSON.stringify(
      {
        candidates: COUNT,
        listingFetchMs: Math.round(listing.fetchMs),
        listingMB: Math.round(listing.mb * 10) / 10,
        answerToSidebarCountMs: Math.round(counted - listing.end),
        openInboxToFirstPaintMs: firstPaintMs,
        longestTaskWhileOpeningMs: Math.round(openLongest),
        jsHeapUsedMB: mb(metric("JSHeapUsedSize")),
        jsHeapTotalMB: mb(metric("JSHeapTotalSize")),
        domNodes: metric("Nodes"),
        drawn,
        inboxListCommandMs: Math.round([...runs].sort((a, b) => a - b)[1]),
        target: "open <= 1000 ms, page < 300 MB",
      },
      null,
      2,
    ),
  );
});
