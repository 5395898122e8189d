// 导入所选 over thousands of candidates, the teacher's way: the batch says
// how far it has come, stops between its steps when asked (what it approved
// stays approved, the rest stays in the inbox), goes on being followed when
// the teacher leaves the inbox, and the sidebar's 全部 and 收件箱, the bottom
// bar's 当前视图 and the inbox pane's own count, its 开始审核 and its cards
// agree while it runs and after it, the stop's toast included; everything
// read back from disk.
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import type { Page } from "playwright-core";
import { expect, test, until } from "../harness/fixture";
import { BUDGET } from "../harness/budgets";
import { xlsx } from "../import/ooxml";

const ROWS = 3_000;
// Questions one step of the batch approves: two reads a step apart may differ by that much.
const STEP = 64;

const toast = (page: Page, text: string | RegExp) => page.locator(".lr-toast", { hasText: text });
const number = (text: string | null | undefined) => Number((text ?? "").replaceAll(",", ""));

interface Counts {
  kind: string;
  all: number;
  inbox: number;
  view: number;
}

// The three counts as the window shows them now.
async function counts(page: Page): Promise<Counts> {
  return page.evaluate(() => {
    const entry = (label: string) =>
      [...document.querySelectorAll(".lr-sidebar-entry")].find((e) => e.firstElementChild?.textContent === label);
    const stats = document.querySelector('[data-module="library-stats"]')?.textContent ?? "";
    const shown = (e: Element | undefined) => Number(e?.querySelector(".lr-sidebar-count")?.textContent?.replaceAll(",", "") ?? "0");
    const current = document.querySelector('.lr-sidebar-entry[aria-current="page"]')?.firstElementChild?.textContent ?? "";
    return {
      kind: current,
      all: shown(entry("全部")),
      inbox: shown(entry("收件箱")),
      view: Number((/当前视图 ([\d,]+) 题/.exec(stats)?.[1] ?? "-1").replaceAll(",", "")),
    };
  });
}

// Every change of the three counts from now on, in window.__counts.
async function watchCounts(page: Page) {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __counts: string[] }).__counts = seen;
    const read = () => {
      const side = [...document.querySelectorAll(".lr-sidebar-entry")].map((e) => `${e.getAttribute("aria-current") ?? ""}:${e.textContent}`).join("|");
      const stats = document.querySelector('[data-module="library-stats"]')?.textContent ?? "";
      // The inbox pane, while it is shown: its count, its 开始审核 and the cards drawn.
      const pane = document.querySelector(".lr-inbox-header")
        ? [
            document.querySelector(".lr-inbox-count")?.textContent ?? "",
            /开始审核 ([\d,]+) 条/.exec(document.querySelector(".lr-inbox-tools")?.textContent ?? "")?.[1] ?? "",
            [...document.querySelectorAll(".lr-inbox-card")].map((c) => c.getAttribute("data-item")).join(","),
          ].join("~")
        : "";
      const toasts = [...document.querySelectorAll(".lr-toast")].map((t) => t.textContent).join("~");
      const line = [side, stats, pane, toasts].join("#");
      if (seen[seen.length - 1] !== line) seen.push(line);
    };
    new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

// Waits for the window to show these counts (the lists are read again after a batch).
async function showing(page: Page, wanted: Counts) {
  let last: Counts | null = null;
  await until(async () => {
    last = await counts(page);
    return JSON.stringify(last) === JSON.stringify(wanted);
  }, `the counts ${JSON.stringify(wanted)}`).catch(() => {
    throw new Error(`the window shows ${JSON.stringify(last)}, not ${JSON.stringify(wanted)}`);
  });
}

// What the inbox pane showed with the counts: its count and 开始审核's (null
// while the pane was not shown), the cards drawn, and the toasts.
interface Seen extends Counts {
  pane: number | null;
  review: number | null;
  cards: string[];
  toasts: string;
}

async function watched(page: Page): Promise<Seen[]> {
  const lines = await page.evaluate(() => (window as unknown as { __counts: string[] }).__counts);
  return lines.map((line) => {
    const [side, stats, pane, toasts] = line.split("#");
    const [paneCount, review, cards] = pane ? pane.split("~") : [null, null, ""];
    const entries = side.split("|").map((e) => {
      const [current, text] = [e.slice(0, e.indexOf(":")), e.slice(e.indexOf(":") + 1)];
      const m = /^(\D+)([\d,]*)$/.exec(text);
      return { current: current === "page", label: m?.[1] ?? text, count: number(m?.[2]) };
    });
    const of = (label: string) => entries.find((e) => e.label === label)?.count ?? 0;
    return {
      kind: entries.find((e) => e.current)?.label ?? "",
      all: of("全部"),
      inbox: of("收件箱"),
      view: number(/当前视图 ([\d,]+) 题/.exec(stats)?.[1]),
      pane: paneCount === null ? null : number(paneCount),
      review: review === null ? null : number(review),
      cards: cards ? cards.split(",") : [],
      toasts,
    };
  });
}

const questionDirs = (root: string) => readdirSync(join(root, "items")).filter((d) => existsSync(join(root, "items", d, "source.lrq")));
const stagedIds = (root: string) => readdirSync(join(root, ".pending-import")).filter((d) => existsSync(join(root, ".pending-import", d, "candidate.json")));

describe("the batch approval of the inbox", () => {
  test("导入所选 of thousands counts as it goes, stops between steps, and the counts agree throughout", async ({ host, launch }) => {
    const rows = Array.from({ length: ROWS }, (_, i) => [`第 ${i + 1} 题：计算 ${i} + ${i}`, "A"]);
    const book = join(host.root, "题库.xlsx");
    writeFileSync(book, xlsx([["题库", [["题干", "答案"], ...rows]]]));
    await host.scanLibrary();
    await host.invoke("import_excel_commit", { libPath: host.library, path: book, mapping: { sheet: "题库", roles: ["stem", "answer"] } });
    // One whose id the library holds: it stays, with why, and the inbox keeps it.
    const taken = "%%LORVIX-META v=0.1\n%% id: math-prob-001\n%% type: 解答题\n%% subject: 数学\n%%END-META\n\n\\begin{question}\n与样例同号的题\n\\end{question}\n";
    await host.invoke("import_stage_texts", { libPath: host.library, files: [{ fileName: "taken.tex", content: taken }] });
    const total = ROWS + 1;
    const library = questionDirs(host.library).length;

    const app = await launch();
    const { page } = app;
    await until(async () => (await counts(page)).all === library, "the library's count");
    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    const batch = page.getByRole("region", { name: `${total} 个确定性候选待批量确认` });
    await expect(batch.getByRole("button", { name: `导入所选 (${total})` })).toBeEnabled();
    await showing(page, { kind: "收件箱", all: library, inbox: total, view: total });
    await watchCounts(page);
    const staged = new Set(stagedIds(host.library));

    // Started, it says how far it has come (the list's title counts down
    // with it); stopped, it ends after its step.
    await batch.getByRole("button", { name: `导入所选 (${total})` }).click();
    const running = page.getByRole("region", { name: /个确定性候选待批量确认$/ });
    const status = running.getByRole("status");
    await expect(status).toContainText(/正在入库 [1-9][\d,]* \/ 3,001 题/, { timeout: BUDGET.serverStart });
    await app.screenshot("inbox-batch-approving");
    // Every text the line shows from here, so a stop that ends its step at
    // once is still seen saying so.
    await page.evaluate(() => {
      const said: string[] = ((window as unknown as { __batchSaid: string[] }).__batchSaid = []);
      const read = () => {
        const text = document.querySelector('.lr-inbox-batch-actions [role="status"]')?.textContent ?? "";
        if (said[said.length - 1] !== text) said.push(text);
      };
      new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await running.getByRole("button", { name: "停止" }).click();
    await until(
      async () =>
        (await page.evaluate(() => (window as unknown as { __batchSaid: string[] }).__batchSaid)).some((t) => t.includes("正在停止")),
      "the line saying 正在停止",
    );
    const stopped = toast(page, /已停止入库：\d+ 题已入库，其余 \d+ 题仍在收件箱/);
    await expect(stopped).toHaveCount(1, { timeout: BUDGET.serverStart });
    const [, ok, rest] = /已停止入库：(\d+) 题已入库，其余 (\d+) 题仍在收件箱/.exec((await stopped.textContent()) ?? "")!.map(Number);
    expect(ok).toBeGreaterThan(0);
    expect(ok + rest).toBe(total);
    expect(questionDirs(host.library)).toHaveLength(library + ok);
    expect(stagedIds(host.library)).toHaveLength(rest);
    const approvedFirst = new Set([...staged].filter((id) => !stagedIds(host.library).includes(id)));
    expect(approvedFirst.size).toBe(ok);
    const left = page.getByRole("region", { name: `${rest} 个确定性候选待批量确认` });
    await expect(left.getByRole("button", { name: `导入所选 (${rest})` })).toBeEnabled();
    await showing(page, { kind: "收件箱", all: library + ok, inbox: rest, view: rest });
    await app.screenshot("inbox-batch-stopped");
    await page.locator(".lr-sidebar-entry", { hasText: "全部" }).click();
    await showing(page, { kind: "全部", all: library + ok, inbox: rest, view: library + ok });

    // The rest, with the teacher leaving the inbox while it runs: followed all the same.
    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    await left.getByRole("button", { name: `导入所选 (${rest})` }).click();
    await expect(running.getByRole("status")).toContainText(/正在入库 [\d,]+ \/ [\d,]+ 题/);
    await page.locator(".lr-sidebar-entry", { hasText: "全部" }).click();
    await expect(toast(page, `已导入 ${rest - 1}/${rest} 题`)).toHaveCount(1, { timeout: BUDGET.serverStart });
    await expect(toast(page, /入库失败：id `math-prob-001` 已存在于题库/).first()).toBeVisible();
    await showing(page, { kind: "全部", all: library + ROWS, inbox: 1, view: library + ROWS });
    await app.screenshot("inbox-batch-done-all");
    expect(questionDirs(host.library)).toHaveLength(library + ROWS);
    expect(stagedIds(host.library)).toHaveLength(1);

    // Back in the inbox: the one left says why, beside its retry with a new id.
    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    const last = page.getByRole("region", { name: "1 个确定性候选待批量确认" });
    await expect(last.getByRole("alert")).toContainText("已存在于题库");
    await expect(last.getByRole("alert")).not.toContainText("E-CMD");
    await expect(last.getByRole("button", { name: "重新分配 id 重试" })).toBeVisible();
    await showing(page, { kind: "收件箱", all: library + ROWS, inbox: 1, view: 1 });

    // While it ran the counts moved together: 全部 and 收件箱 always add up,
    // the inbox pane's count and its 开始审核 are the sidebar's, and 当前视图
    // is the list's (read beside 全部, so within a step of it; a click on
    // another view shows the list before it for as long as the new one takes
    // to read: that reading is left out).
    const shown = (c: Seen) => JSON.stringify({ ...c, cards: c.cards.length });
    const seen = (await watched(page)).filter((c, i, all) => i === 0 || c.kind === all[i - 1].kind);
    expect(new Set(seen.map((c) => c.all)).size).toBeGreaterThan(3);
    for (const c of seen) {
      expect(c.all + c.inbox, shown(c)).toBe(library + total);
      if (c.kind === "全部") expect(Math.abs(c.all - c.view), shown(c)).toBeLessThanOrEqual(STEP);
      if (c.kind === "收件箱") expect(c.view, shown(c)).toBe(c.inbox);
      if (c.pane !== null) expect([c.pane, c.review], shown(c)).toEqual([c.inbox, c.inbox]);
    }
    // The cards went as their questions went in: the first drawn changed as
    // the first run went on, and when its stop was told, none of those it
    // approved was drawn, and every count said what the toast said.
    const told = seen.findIndex((c) => c.toasts.includes("已停止入库"));
    expect(told).toBeGreaterThan(0);
    expect(new Set(seen.slice(0, told).map((c) => c.cards[0])).size).toBeGreaterThan(1);
    const atStop = seen[told];
    expect({ all: atStop.all, inbox: atStop.inbox, pane: atStop.pane }, shown(atStop)).toEqual({ all: library + ok, inbox: rest, pane: rest });
    expect(atStop.cards.filter((id) => approvedFirst.has(id))).toEqual([]);
    expect(app.errors).toEqual([]);
  });
});
