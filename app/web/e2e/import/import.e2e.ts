// The import screens against the real backend on a copy of the sample
// library: forged shell drops, the menu's dialogs, protocol import and the
// Excel wizard, progress from real events; the inbox folder read back after
// each path.
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import type { Page } from "playwright-core";
import { configureAi, Fake } from "../ai/fakes";
import { BUDGET } from "../harness/budgets";
import { expect, test, until, type Call } from "../harness/fixture";
import { REPO, SAMPLE_LIBRARY, type TestHost } from "../harness/host";
import { serveWebWindows } from "../harness/web-windows";
import { pdf } from "../harness/scans";
import { MineruFake } from "../ocr/fakes";
import { docx, xlsx } from "./ooxml";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";

const pending = (host: TestHost) => {
  const dir = join(host.library, ".pending-import");
  return existsSync(dir) ? readdirSync(dir).filter((d) => existsSync(join(dir, d, "candidate.json"))) : [];
};
const candidateTex = (host: TestHost, id: string) =>
  (JSON.parse(readFileSync(join(host.library, ".pending-import", id, "candidate.json"), "utf8")) as { tex: string }).tex;

const calls = (host: TestHost, command: string) => host.get<Call[]>("calls").then((all) => all.filter((c) => c.command === command));

function inputs(host: TestHost, files: Record<string, Buffer | string>): Record<string, string> {
  const dir = join(host.root, "inputs");
  mkdirSync(dir, { recursive: true });
  const out: Record<string, string> = {};
  for (const [name, bytes] of Object.entries(files)) {
    out[name] = join(dir, name);
    writeFileSync(out[name], bytes);
  }
  return out;
}

async function openMenu(page: Page) {
  await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
  await page.getByRole("button", { name: "导入", exact: true }).click();
  return page.getByRole("menu");
}

const toast = (page: Page, text: string | RegExp) => page.locator(".lr-toast", { hasText: text });

const WORD = ["1. 下列各数中最小的是", "A. 1", "B. 0", "C. -1", "D. 2", "2. 计算 2+3 的值"];
const BOOK = xlsx([
  [
    "选择",
    [
      ["题干", "选项A", "选项B", "答案", "备注"],
      ["1+1=?", "2", "3", "A", "x"],
      ["2+2=?", "3", "4", "B", ""],
    ],
  ],
  [
    "问答",
    [
      ["题目", "解析"],
      ["说明勾股定理", "直角三角形两直角边平方和等于斜边平方"],
    ],
  ],
]);

describe("import screens", () => {
  test("menu, drop overlay and a mixed drop: wizard, Word candidates reported, scans refused without AI, zip named", async ({ host, launch }) => {
    const files = inputs(host, {
      "book.xlsx": BOOK,
      "卷.docx": docx(WORD),
      "s1.pdf": "%PDF-1.4\n%%EOF\n",
      "s2.pdf": "%PDF-1.4\n%%EOF\n",
      "bundle.zip": "PK",
    });
    const app = await launch();
    const { page } = app;
    const menu = await openMenu(page);
    await expect(menu.getByRole("menuitem")).toHaveText(["新建题目", "选择文件…", "粘贴网址…", "协议代码录题…", "从题库导出包导入…"]);
    await app.screenshot("import-menu");
    await page.keyboard.press("Escape");

    await host.post("emit", { event: "shell://drag-enter", payload: { paths: [], position: { x: 1, y: 1 } } });
    const overlay = page.getByTestId("drop-overlay");
    await expect(overlay).toContainText("拖入 txt / md / tex / xlsx / docx / 图片 / PDF 文件导入");
    await expect(overlay).toContainText("松开鼠标即加入待导入收件箱");
    await app.screenshot("import-drop-overlay");
    await host.post("emit", { event: "shell://drag-leave", payload: {} });
    await expect(overlay).toHaveCount(0);

    // AI is off: Word and text files go in without a model; scans need one.
    await host.drop([files["book.xlsx"], files["卷.docx"], files["s1.pdf"], files["s2.pdf"], files["bundle.zip"]]);
    await expect(page.getByRole("dialog", { name: "Excel 列映射" })).toBeVisible();
    await expect(toast(page, "不支持的文件类型：zip")).toHaveCount(1);
    await expect(toast(page, "识别图片/PDF 需要先在「设置 → AI 集成」开启 AI")).toHaveCount(1);
    await until(() => pending(host).length > 0, "the Word candidates in .pending-import");
    const staged = pending(host).map((id) => candidateTex(host, id)).join("\n");
    expect(staged).toContain("下列各数中最小的是");
    expect((await calls(host, "import_word_extract")).map((c) => c.args)).toEqual([
      { libPath: host.library, path: files["卷.docx"], aiProvider: null, aiModel: null, aiApiKey: null },
    ]);
    expect(await calls(host, "ocr_import_batch")).toEqual([]);
    // The report: the toast, the notification of the import scene, the inbox reloaded.
    const count = pending(host).length;
    const body = (await host.get<{ options: { title: string; body: string } }[]>("notifications")).find((n) => n.options.title === "导入完成");
    expect(body?.options.body).toMatch(new RegExp(`^已落收件箱 ${count} `));
    await expect(page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).locator(".lr-sidebar-count")).toHaveText(String(count));
    expect(app.errors).toEqual([]);
  });

  test("with AI on, two dropped scans go into one OCR batch; an unreachable service named as such; the batch unfinished only at the next start", async ({ host, launch }) => {
    const files = inputs(host, { "s1.pdf": pdf(1), "s2.pdf": pdf(1) });
    const ollama = await Fake.start(host, "ollama", "ollama");
    await configureAi(host, { defaultProvider: { kind: "ollama" }, ollamaEndpoint: ollama.base, selectedModel: "qwen2.5:7b" });
    // The engine has its key, but every connection to it is dropped.
    const mineru = await MineruFake.start(host, { saas: true, pollMs: 50 });
    await host.invoke("ocr_key_set", { provider: { kind: "mineru_saas" }, key: mineru.key });
    for (let i = 0; i < 20; i++) await mineru.canned({ step: "batch", drop: true });
    const app = await launch();
    const { page } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await host.drop([files["s1.pdf"], files["s2.pdf"]]);
    const batch = await until(async () => (await calls(host, "ocr_import_batch"))[0], "the OCR batch call", 30_000);
    expect(batch.args).toMatchObject({
      input: { filePaths: [files["s1.pdf"], files["s2.pdf"]], libPath: host.library, ocrProvider: { kind: "mineru_saas" }, aiProvider: { kind: "ollama" }, aiModel: "qwen2.5:7b" },
    });
    // Over at once, offline: the box says how it ended rather than a step it no longer takes.
    const box = page.getByTestId("batch-progress");
    await expect(box).toHaveText(/^2 个文件中有 2 个未能导入，请查看错误提示已用时 \d+:\d\d$/);
    await app.screenshot("import-ocr-batch-ended");
    // A file that failed: the cause by its code, what to do, the raw text only behind 详情.
    const failed = toast(page, "s1.pdf 导入失败：网络连接失败");
    await expect(failed).toHaveCount(1, { timeout: 60_000 });
    await expect(failed.locator(".lr-toast-description").first()).toHaveText("请检查网络（或代理）后重试；重试会从已完成的页继续。");
    await expect(failed).not.toContainText("support@");
    await failed.getByText("详情").click();
    await expect(failed.locator(".lr-toast-detail")).toContainText(/^详情E-CMD-OCR-NETWORK: /);
    await expect(toast(page, "s2.pdf 导入失败：网络连接失败")).toHaveCount(1);
    await app.screenshot("import-ocr-network-failure");
    expect(await calls(host, "ocr_import_batch")).toHaveLength(1);
    // The failed pages are in the inbox at once, without a restart.
    const listed = await host.invoke<unknown[]>("inbox_list", { libPath: host.library });
    expect(listed.length).toBeGreaterThan(0);
    await expect(page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).locator(".lr-sidebar-count")).toHaveText(String(listed.length));
    // The batch that just failed before the teacher's eyes is no unfinished import of last time.
    await until(async () => (await calls(host, "import_batch_list_unfinished")).length >= 2, "the unfinished list read again");
    await expect(page.locator(".lr-import-banner")).toHaveCount(0);

    // The batch is left unfinished: the banner on the next opening, its recovery check, then dismissed.
    await page.reload();
    const banner = page.locator(".lr-import-banner");
    await expect(banner).toContainText("上次有 1 批导入未完成");
    await banner.getByRole("button", { name: "检查恢复条件" }).click();
    const recovery = page.getByRole("dialog", { name: "检查 OCR 原始输入恢复条件" });
    await expect(recovery).toContainText("不会自动重新调用 OCR 或 AI");
    await expect(recovery).toContainText("已验证 2 个原始文件仍可供后续");
    await expect(recovery.locator("li")).toHaveText(["s1.pdf", "s2.pdf"]);
    await recovery.getByRole("button", { name: "关闭" }).click();
    await banner.getByRole("button", { name: "知道了" }).click();
    await expect(banner).toHaveCount(0);
    await until(async () => (await host.invoke<unknown[]>("import_batch_list_unfinished", { libPath: host.library })).length === 0, "the batch dismissed");
  });

  test("protocol import: errors stop everything, two questions staged, a failed call held for a retry", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    await (await openMenu(page)).getByRole("menuitem", { name: "协议代码录题…" }).click();
    const dialog = page.getByRole("dialog", { name: "协议代码录题" });
    const area = dialog.getByRole("textbox");
    await app.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin });
    await dialog.getByRole("button", { name: "复制提示词" }).click();
    await expect(toast(page, "提示词已复制")).toHaveCount(1);
    const prompt = await page.evaluate(() => navigator.clipboard.readText());
    expect(prompt.split("\n")).toHaveLength(23);
    expect(prompt).toMatch(/^请把下面的题目逐题整理成固定格式，[^\n]*\n\n每道题使用一个题目块[\s\S]*\n=== 题目结束 ===\n\n注意：[\s\S]*\n\n待整理的题目：$/);
    const one = ["=== 题目开始 ===", "题干: 下列是偶数的是", "选项:", "A. 2", "B. 3", "答案: A", "=== 题目结束 ==="];
    const two = ["=== 题目开始 ===", "题干: 太阳从东方升起", "答案: 对", "来源: 常识", "第二行", "=== 题目结束 ==="];
    await area.fill([...one, ...two.slice(0, -1), "难度: 200"].join("\n"));
    await dialog.getByRole("button", { name: "解析并加入收件箱" }).click();
    await expect(dialog.getByRole("alert").locator("li")).toHaveText(["第 8 行：缺少结束标记"]);
    await app.screenshot("import-protocol-errors");
    expect(pending(host)).toEqual([]);

    await host.post("fail", { command: "import_stage_texts", error: { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "磁盘已满" } });
    await area.fill([...one, ...two].join("\n"));
    await dialog.getByRole("button", { name: "解析并加入收件箱" }).click();
    await expect(dialog.getByRole("alert")).toHaveText("部分题目未能加入收件箱，请检查后重试");
    await expect(area).toHaveAttribute("readonly", "");
    expect(pending(host)).toEqual([]);
    await dialog.getByRole("button", { name: "重试加入收件箱" }).click();
    await expect(dialog).toHaveCount(0);
    await expect(toast(page, "已加入待导入收件箱（2 题）")).toHaveCount(1);
    await until(() => pending(host).length === 2, "two staged candidates");
    const texts = pending(host).map((id) => candidateTex(host, id));
    const judge = texts.find((t) => t.includes("太阳从东方升起"))!;
    expect(judge).toContain("%% source: 常识 第二行\n");
    expect(judge).toContain("\\paren[\\true]");
    expect(texts.find((t) => t.includes("偶数"))).toContain("\\item* 2");
    const staged = (await calls(host, "import_stage_texts")).map((c) => (c.args.files as { fileName: string }[]).map((f) => f.fileName));
    expect(staged).toEqual([
      ["protocol-import-1.tex", "protocol-import-2.tex"],
      ["protocol-import-1.tex", "protocol-import-2.tex"],
    ]);
    expect(app.errors).toEqual([]);
  });

  test("protocol questions approve as they come: each gets an id, the review pane and the batch list take them in", async ({ host, launch }) => {
    await host.scanLibrary();
    const app = await launch();
    const { page } = app;
    await (await openMenu(page)).getByRole("menuitem", { name: "协议代码录题…" }).click();
    const dialog = page.getByRole("dialog", { name: "协议代码录题" });
    await dialog.getByRole("textbox").fill(
      ["=== 题目开始 ===", "题干: 下列是偶数的是", "选项:", "A. 2", "B. 3", "答案: A", "=== 题目结束 ===",
       "=== 题目开始 ===", "题干: 太阳从东方升起", "答案: 对", "=== 题目结束 ==="].join("\n"),
    );
    await dialog.getByRole("button", { name: "解析并加入收件箱" }).click();
    await expect(toast(page, "已加入待导入收件箱（2 题）")).toHaveCount(1);
    await until(() => pending(host).length === 2, "two staged candidates");
    const ids = pending(host).map((id) => /^%% id: (\S+)$/m.exec(candidateTex(host, id))?.[1]);
    expect(ids.every((id) => id && /^[0-9a-z]{13}$/.test(id))).toBe(true);
    expect(new Set(ids).size).toBe(2);

    const before = new Set(readdirSync(join(host.library, "items")));
    const written = () => readdirSync(join(host.library, "items")).filter((d) => !before.has(d) && existsSync(join(host.library, "items", d, "source.lrq")));
    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    const batch = page.getByRole("region", { name: /个确定性候选待批量确认/ });
    await expect(batch.locator("h3")).toHaveText("2 个确定性候选待批量确认");
    await expect(batch.getByRole("checkbox")).toHaveCount(2);
    for (const box of await batch.getByRole("checkbox").all()) expect(await box.isChecked()).toBe(true);
    // One through the review pane, where 入库 is open at once.
    await page.locator(".lr-inbox-card", { hasText: "偶数" }).click();
    const pane = page.locator(".lr-review");
    await expect(pane.locator(".lr-issues-end")).toHaveText("✓ 无错误");
    await app.screenshot("import-protocol-review");
    await pane.getByRole("button", { name: "入库", exact: true }).click();
    await until(() => written().length === 1, "the first question file");
    // The other through the batch list.
    await batch.getByRole("button", { name: "导入所选 (1)" }).click();
    await expect(toast(page, "已导入 1/1 题")).toHaveCount(1);
    await until(() => written().length === 2, "the second question file");
    expect(pending(host)).toEqual([]);
    const sources = written().map((d) => readFileSync(join(host.library, "items", d, "source.lrq"), "utf8"));
    expect(sources.some((s) => s.includes("太阳从东方升起") && s.includes("\\paren[\\true]"))).toBe(true);
    expect(app.errors).toEqual([]);
  });

  test("the Excel wizard over two sheets: guessed roles, confirm, the next sheet, a refused commit in its red box", async ({ host, launch }) => {
    const files = inputs(host, { "book.xlsx": BOOK });
    const app = await launch();
    const { page } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await host.drop([files["book.xlsx"]]);
    const wizard = page.getByRole("dialog", { name: "Excel 列映射" });
    await wizard.getByRole("button", { name: /选择 · 5 列/ }).click();
    await expect(wizard.getByRole("combobox", { name: "题干" })).toHaveValue("stem");
    await expect(wizard.getByRole("combobox", { name: "选项A" })).toHaveValue("choice-a");
    await expect(wizard.getByRole("combobox", { name: "答案" })).toHaveValue("answer");
    await expect(wizard.getByRole("combobox", { name: "备注" })).toHaveValue("ignore");
    await expect(wizard.locator("tbody tr").nth(4)).toContainText("—");
    await app.screenshot("import-excel-map");
    await wizard.getByRole("combobox", { name: "题干" }).selectOption("ignore");
    await expect(wizard).toContainText("至少需要一个「题干」列或一个「原始整题文本」列");
    await expect(wizard.getByRole("button", { name: "下一步" })).toBeDisabled();
    await wizard.getByRole("combobox", { name: "题干" }).selectOption("stem");
    await wizard.getByRole("button", { name: "下一步" }).click();
    await expect(wizard).toContainText("将导入 2 行（结构化映射，零 AI）");
    await wizard.getByRole("button", { name: "确认导入" }).click();
    await expect(toast(page, "已加入待导入收件箱（2 题）")).toHaveCount(1);
    await expect(wizard).toContainText("已导入。还有 1 个工作表未处理，继续映射下一个？");
    await until(() => pending(host).length === 2, "the first sheet's candidates");
    expect(pending(host).map((id) => candidateTex(host, id)).join("\n")).toContain("1+1=?");

    // The last sheet is chosen by itself; its commit is refused.
    await wizard.getByRole("button", { name: "继续下一个" }).click();
    await wizard.getByRole("combobox", { name: "题目" }).selectOption("raw-question");
    await wizard.getByRole("button", { name: "下一步" }).click();
    await expect(wizard).toContainText("将导入 1 行（其中最多 1 行整题文本走 AI 降级）");
    await host.post("fail", { command: "import_excel_commit", error: { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "磁盘已满" } });
    await wizard.getByRole("button", { name: "确认导入" }).click();
    await expect(wizard.locator(".lr-import-failure")).toBeVisible();
    await expect(toast(page, /Excel 导入失败：/)).toHaveCount(1);
    await expect(wizard.getByRole("button", { name: "确认导入" })).toBeVisible();
    expect(pending(host)).toHaveLength(2);
    expect((await calls(host, "import_excel_commit")).map((c) => c.args.mapping)).toEqual([
      { sheet: "选择", roles: ["stem", "choice-a", "choice-b", "answer", "ignore"] },
      { sheet: "问答", roles: ["raw-question", "solution"] },
    ]);
    expect(app.errors).toEqual([]);
  });

  test("a large sheet: the wizard counts the rows as they are staged, the inbox lists them in order and draws only what shows", async ({ host, launch }) => {
    const ROWS = 1_500;
    const rows = Array.from({ length: ROWS }, (_, i) => [`第 ${i + 1} 题：计算 ${i} + 1`, `${i + 1}`, `${i}`, "A"]);
    const files = inputs(host, { "大表.xlsx": xlsx([["题库", [["题干", "选项A", "选项B", "答案"], ...rows]]]) });
    const app = await launch();
    const { page } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await host.drop([files["大表.xlsx"]]);
    const wizard = page.getByRole("dialog", { name: "Excel 列映射" });
    await wizard.getByRole("button", { name: "下一步" }).click();
    await expect(wizard).toContainText(`将导入 ${ROWS} 行（结构化映射，零 AI）`);
    // Every text the wizard shows while it commits.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __seen: string[] }).__seen = seen;
      const dialog = document.querySelector('[role="dialog"]')!;
      new MutationObserver(() => {
        const s = dialog.querySelector('[role="status"]')?.textContent;
        if (s && seen[seen.length - 1] !== s) seen.push(s);
      }).observe(dialog, { subtree: true, childList: true, characterData: true });
    });
    await wizard.getByRole("button", { name: "确认导入" }).click();
    await expect(wizard.getByRole("status")).toContainText("导入中…");
    await app.screenshot("import-excel-committing");
    await expect(toast(page, `已加入待导入收件箱（${ROWS} 题）`)).toHaveCount(1, { timeout: BUDGET.serverStart });
    const seen = await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);
    const counts = seen.map((s) => /已准备 (\d+) \/ 1500 行/.exec(s)?.[1]).filter((n) => n !== undefined).map(Number);
    expect(counts.some((n) => n > 0 && n < ROWS)).toBe(true);
    expect(counts).toEqual([...counts].sort((a, b) => a - b));

    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    const batch = page.getByRole("region", { name: `${ROWS} 个确定性候选待批量确认` });
    const links = batch.locator("li .lr-link");
    await expect(links.first()).toHaveText("第 1 题：计算 0 + 1");
    await expect(links.nth(1)).toHaveText("第 2 题：计算 1 + 1");
    expect(await batch.locator("li").count()).toBeLessThan(60);
    await expect(page.locator(".lr-inbox-card").first()).toContainText("第 1 题");
    await app.screenshot("inbox-large-batch");
    await batch.locator(".lr-inbox-batch-rows").evaluate((box) => (box.scrollTop = box.scrollHeight));
    await expect(links.last()).toHaveText(`第 ${ROWS} 题：计算 ${ROWS - 1} + 1`);
    expect(await batch.locator("li").count()).toBeLessThan(60);
    expect(app.errors).toEqual([]);
  });

  test("a long commit stopped midway: 上一步 and 取消 stop it between batches and the inbox gets none of its rows", async ({ host, launch }) => {
    const ROWS = 6_000;
    const rows = Array.from({ length: ROWS }, (_, i) => [`第 ${i + 1} 题：计算 ${i} × 2`, "A"]);
    const files = inputs(host, { "长表.xlsx": xlsx([["题库", [["题干", "答案"], ...rows]]]) });
    const app = await launch();
    const { page } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await host.drop([files["长表.xlsx"]]);
    const wizard = page.getByRole("dialog", { name: "Excel 列映射" });
    const status = wizard.getByRole("status");
    const firstBatch = async () => {
      await wizard.getByRole("button", { name: "确认导入" }).click();
      await expect(status).toContainText(/已准备 [1-9]\d* \/ 6000 行/, { timeout: BUDGET.serverStart });
    };
    const hidden = () => readdirSync(join(host.library, ".pending-import")).filter((d) => d.startsWith(".publishing-"));

    // 上一步 while it runs: back at the mapping once the commit has stopped.
    await wizard.getByRole("button", { name: "下一步" }).click();
    await firstBatch();
    await wizard.getByRole("button", { name: "上一步" }).click();
    await expect(status).toContainText("正在停止");
    await expect(wizard.getByRole("button", { name: "取消" })).toBeDisabled();
    await app.screenshot("import-excel-stopping");
    await expect(wizard).toContainText("导入已取消，收件箱没有加入任何题目。", { timeout: BUDGET.serverStart });
    await expect(wizard.getByRole("combobox", { name: "题干" })).toHaveValue("stem");
    await expect(toast(page, "已取消导入：没有题目加入收件箱")).toHaveCount(1);
    await expect(page.getByTestId("import-progress")).toContainText("导入已取消，未加入任何题目");
    await app.screenshot("import-excel-stopped");
    expect(pending(host)).toEqual([]);
    // A stopped commit answers first and clears its hidden folder after.
    await until(() => hidden().length === 0 || null, "the stopped commit's hidden folder to go");

    // 取消 while it runs: the wizard closes once the commit has stopped.
    await wizard.getByRole("button", { name: "下一步" }).click();
    await firstBatch();
    await wizard.getByRole("button", { name: "取消" }).click();
    await expect(wizard).toHaveCount(0, { timeout: BUDGET.serverStart });
    await expect(toast(page, "已取消导入：没有题目加入收件箱")).toBeVisible();
    expect(pending(host)).toEqual([]);
    // A stopped commit answers first and clears its hidden folder after.
    await until(() => hidden().length === 0 || null, "the stopped commit's hidden folder to go");
    const commits = await calls(host, "import_excel_commit");
    expect(commits).toHaveLength(2);
    expect(await calls(host, "import_excel_cancel")).toHaveLength(2);
    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    await expect(page.getByRole("region", { name: /个确定性候选待批量确认/ })).toHaveCount(0);
    expect(app.errors).toEqual([]);
  });

  test("progress boxes from real staging events; a manual_save event changes nothing", async ({ host, launch }) => {
    const { page } = await launch();
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    const nonce = await host.invoke<string>("event_nonce");
    const box = page.getByTestId("import-progress");
    await host.post("emit", { event: "import://progress", payload: { __nonce: nonce, intent: "manual_save", stage: "staging", status: "progress", candidateCount: 0 } });
    await host.invoke("import_stage_texts", {
      libPath: host.library,
      files: [{ fileName: "a.tex", content: "%%LORVIX-META v=0.1\n%% type: 解答题\n%%END-META\n\n\\begin{question}\n进度\n\\end{question}\n" }],
    });
    await expect(box).toHaveText(/已生成 1 道待审核题目/);
    await until(async () => (await box.count()) === 0, "the completed box hiding itself", 8000);
    await host.post("emit", { event: "import://progress", payload: { __nonce: nonce, intent: "manual_save", stage: "staging", status: "progress", candidateCount: 0 } });
    await page.waitForTimeout(300);
    expect(await box.count()).toBe(0);

    await host.post("emit", {
      event: "import://batch-progress",
      payload: { __nonce: nonce, batchId: "b1", totalFiles: 2, fileIndex: 0, filePath: "/x/a.pdf", status: "processing", stage: "recognizing" },
    });
    const batch = page.getByTestId("batch-progress");
    await expect(batch).toContainText("正在处理第 1 / 2 个文件");
    await expect(batch).toContainText("正在识别图片或 PDF…");
    await expect(batch).toContainText("已用时 0:01", { timeout: 3000 });
    // The last file done: the box says how the batch went.
    await host.post("emit", {
      event: "import://batch-progress",
      payload: { __nonce: nonce, batchId: "b1", totalFiles: 2, fileIndex: 1, filePath: "/x/b.pdf", status: "done", stage: null },
    });
    await expect(batch).toHaveText(/^2 个文件已处理完已用时 \d+:\d\d$/);
  });

  test("a pack made by lorvix export: counters, the reassigned section, the new folder on disk", async ({ host, launch }) => {
    const source = join(host.root, "source-library");
    cpSync(SAMPLE_LIBRARY, source, { recursive: true, filter: (s) => !s.includes("/.index") });
    const pack = join(host.root, "数学.lrpack");
    execFileSync(process.env.LORVIX_BIN ?? join(REPO, "build/debug/bin/lorvix"), ["export", "--lib", source, "--out", pack], { stdio: "pipe" });
    // One question of the copy differs from the pack's: its id is taken, so it is reassigned.
    const items = join(host.library, "items");
    const changed = readdirSync(items).sort()[0];
    const file = join(items, changed, "source.lrq");
    writeFileSync(file, readFileSync(file, "utf8").replace("\\begin{question}\n", "\\begin{question}\n改过的题干 "));
    const before = new Set(readdirSync(items));
    const app = await launch();
    const { page } = app;
    await host.post("dialog", { command: "plugin:dialog|open", answer: [pack] });
    await (await openMenu(page)).getByRole("menuitem", { name: "从题库导出包导入…" }).click();
    const report = page.getByRole("dialog", { name: "导入完成" });
    await expect(report).toBeVisible({ timeout: 30_000 });
    await expect(report.locator("dt")).toHaveText(["已导入", "已跳过", "已重分配", "失败"]);
    const [imported, skipped, reassigned, failed] = (await report.locator("dd").allTextContents()).map(Number);
    expect([imported, reassigned, failed]).toEqual([0, 1, 0]);
    expect(skipped).toBe(before.size - 1);
    await report.getByText("重分配的题目ID").click();
    await expect(report.locator("details li")).toHaveText(new RegExp(`^${changed.replace(/\.q$/, "")} → `));
    await app.screenshot("import-pack-report");
    const added = readdirSync(items).filter((d) => !before.has(d));
    expect(added).toHaveLength(1);
    expect(readFileSync(join(items, added[0], "source.lrq"), "utf8")).not.toContain("改过的题干");
    const dialogCall = (await host.get<Call[]>("dialog-calls")).find((c) => c.command === "plugin:dialog|open");
    expect(dialogCall?.args).toMatchObject({ options: { title: "选择题库导出包", filters: [{ name: "Lorvix 导出包", extensions: ["lrpack"] }] } });
    await report.getByRole("button", { name: "关闭" }).click();
    await expect(report).toHaveCount(0);
    expect(app.errors).toEqual([]);
  });

  test("the large-document question: 10 windows go on, 11 ask; declining skips the text but not the scans", async ({ host, launch }) => {
    // Texts of a known window count, measured by the real estimator.
    const dir = join(host.root, "inputs");
    mkdirSync(dir, { recursive: true });
    const textOf = (lines: number) => Array.from({ length: lines }, (_, i) => `${i + 1}. 请写出第 ${i + 1} 个数的平方，并说明理由。`).join("\n");
    const windows = async (lines: number) => {
      const path = join(dir, `probe-${lines}.md`);
      writeFileSync(path, textOf(lines));
      const rows = await host.invoke<{ window_count: number }[]>("import_estimate_windows", { paths: [path] });
      return rows.reduce((n, r) => n + r.window_count, 0);
    };
    const fewestWith = async (count: number) => {
      let lo = 1;
      let hi = 64;
      while ((await windows(hi)) < count) hi *= 2;
      while (lo < hi) {
        const mid = Math.floor((lo + hi) / 2);
        if ((await windows(mid)) >= count) hi = mid;
        else lo = mid + 1;
      }
      return lo;
    };
    const eleven = await fewestWith(11);
    expect(await windows(eleven - 1)).toBe(10);
    const files = inputs(host, { "ten.md": textOf(eleven - 1), "eleven.md": textOf(eleven), "scan.pdf": "%PDF-1.4\n%%EOF\n" });
    const { page } = await launch();
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    const question = page.getByRole("dialog", { name: "文档较大，需要多次 AI 调用" });

    await host.drop([files["ten.md"]]);
    await until(async () => (await calls(host, "import_stage_files")).length === 1, "the ten-window file staged without asking", 60_000);
    expect(await question.count()).toBe(0);

    await host.drop([files["eleven.md"], files["scan.pdf"]]);
    await expect(question).toContainText("预计需要 11 次 AI 调用");
    await question.getByRole("button", { name: "取消" }).click();
    await expect(toast(page, "识别图片/PDF 需要先在「设置 → AI 集成」开启 AI")).toHaveCount(1);
    expect(await calls(host, "import_stage_files")).toHaveLength(1);
  });

  test("the web dialog stages a page's questions and keeps a refused address with its text", async ({ browser, host, launch }) => {
    const server = createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(
        req.url === "/q.html"
          ? "<!doctype html><html><body><article><p>1. 计算 2+2 的值。</p><p>2. 写出 3 的倒数。</p></article></body></html>"
          : "<!doctype html><html><body></body></html>",
      );
    });
    await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
    try {
      await host.post("route-http", { origin: "http://pages.test", port: (server.address() as AddressInfo).port });
      const app = await launch();
      const { page } = app;
      // The fetching windows open in a context of their own, without the page's bridge.
      const windows = await browser.newContext();
      await windows.addCookies([{ name: "lorvix-test-token", value: host.token, url: host.origin }]);
      const stop = serveWebWindows(host, windows);
      try {
        const open = async () => {
          await (await openMenu(page)).getByRole("menuitem", { name: "粘贴网址…" }).click();
          return page.getByRole("dialog", { name: "从网址导入" });
        };
        let dialog = await open();
        const field = dialog.getByPlaceholder("https://…");
        await expect(dialog.getByRole("button", { name: "抓取" })).toBeDisabled();
        await field.fill("  http://pages.test/q.html ");
        await field.press("Enter");
        await expect(dialog).toHaveCount(0, { timeout: 30_000 });
        await expect(toast(page, /^已加入待导入收件箱/)).toHaveCount(1);
        await until(() => pending(host).length > 0, "the page's candidates in .pending-import");
        expect(pending(host).map((id) => candidateTex(host, id)).join("\n")).toContain("计算 2+2 的值");
        expect((await calls(host, "import_web_fetch"))[0].args).toEqual({
          libPath: host.library,
          url: "http://pages.test/q.html",
          aiProvider: null,
          aiModel: null,
          aiApiKey: null,
        });

        const before = pending(host).length;
        dialog = await open();
        await dialog.getByPlaceholder("https://…").fill("file:///etc/passwd");
        await dialog.getByRole("button", { name: "抓取" }).click();
        await expect(toast(page, /^抓取失败：/)).toHaveCount(1, { timeout: 30_000 });
        await expect(dialog).toBeVisible();
        await expect(dialog.getByPlaceholder("https://…")).toHaveValue("file:///etc/passwd");
        await expect(dialog.getByRole("button", { name: "抓取" })).toBeEnabled();
        expect(pending(host)).toHaveLength(before);
        expect(app.errors).toEqual([]);
      } finally {
        await stop();
        await windows.close();
      }
    } finally {
      server.close();
    }
  });
});
