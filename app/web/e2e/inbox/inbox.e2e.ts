// The inbox and its review screens on a copy of the sample library:
// candidates staged by the real commands (scans through the OCR import
// against the host's OCR fakes), reviewed, edited, approved into items/ and
// discarded, the deterministic batch, re-recognition, duplicates and the
// keyboard-driven run; everything read back from disk.
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { describe } from "vitest";
import type { Locator, Page } from "playwright-core";
import { openEditor, openNewQuestion, WITH_CREATE } from "../harness/editor";
import { expect, launch as launchOn, test, until, type Call } from "../harness/fixture";
import { BUDGET } from "../harness/budgets";
import { SAMPLE_LIBRARY, TestHost } from "../harness/host";
import { configureAi, Fake, ollamaChat } from "../ai/fakes";
import { MathpixFake, MineruFake } from "../ocr/fakes";
import { pdf, png } from "../harness/scans";

const question = (id: string, answer: string | null, stem: string, options: string) => `%%LORVIX-META v=0.1
%% id: ${id}
%% type: 单选题${answer ? `\n%% answer: ${answer}` : ""}
%% subject: 数学
%% difficulty: 50
%%END-META

\\begin{question}
${stem}
\\begin{choices}
${options}
\\end{choices}
\\end{question}
`;

// A choice without a marked answer: lint refuses it until one is marked.
const UNMARKED = question("inbox-unmarked", null, "函数 $y=x^2$ 的对称轴是", "\\item $x$ 轴\n\\item $y$ 轴");
const CLEAN = (n: number) => question(`inbox-clean-${n}`, "[A]", `第 ${n} 题：$1+${n}=$`, `\\item* $${n + 1}$\n\\item $${n}$`);

async function stage(host: TestHost, files: { fileName: string; content: string }[]): Promise<string[]> {
  await host.scanLibrary();
  await host.invoke("import_stage_texts", { libPath: host.library, files });
  const items = await host.invoke<{ candidate: { item_id: string; tex: string } | null; created_at: string }[]>("inbox_list", { libPath: host.library });
  // The items in the order staged.
  return files.map((f) => items.find((i) => i.candidate?.tex.includes(f.content.split("\\begin{question}\n")[1].split("\n")[0]))!.candidate!.item_id);
}

const itemDirs = (host: TestHost) => new Set(readdirSync(join(host.library, "items")));
// Question folders added since `before`, once their source is in place.
const newQuestions = (host: TestHost, before: Set<string>) =>
  [...itemDirs(host)].filter((d) => !before.has(d) && existsSync(join(host.library, "items", d, "source.lrq")));
const sourceOf = (host: TestHost, dir: string) => readFileSync(join(host.library, "items", dir, "source.lrq"), "utf8");
const stagedDir = (host: TestHost, itemId: string) => join(host.library, ".pending-import", itemId);

async function openInbox(page: Page) {
  const entry = page.locator(".lr-sidebar-entry", { hasText: "收件箱" });
  await entry.click();
  return entry;
}

describe("inbox and review", () => {
  test("reviews, edits, approves and discards staged candidates; the sidebar counts them", async ({ host, launch }) => {
    const [unmarked, clean, doomed] = await stage(host, [
      { fileName: "a.tex", content: UNMARKED },
      { fileName: "b.tex", content: CLEAN(1) },
      { fileName: "c.tex", content: CLEAN(2) },
    ]);
    const before = itemDirs(host);
    const app = await launch();
    const { page } = app;
    const entry = await openInbox(page);
    await expect(entry.locator(".lr-sidebar-count")).toHaveText("3");
    await expect(page.locator(".lr-inbox-card")).toHaveCount(3);
    await expect(page.locator(".lr-inbox-header h2")).toContainText("收件箱 3");
    // Text staged without a model is deterministic: all three wait in the batch list,
    // the one with a lint error unchecked.
    const batch = page.getByRole("region", { name: "3 个确定性候选待批量确认" });
    expect(await batch.getByRole("checkbox", { name: unmarked }).isChecked()).toBe(false);
    expect(await batch.getByRole("checkbox", { name: clean }).isChecked()).toBe(true);
    await expect(batch.getByRole("button", { name: "导入所选 (2)" })).toBeEnabled();

    // The review pane: a lint error blocks the approval.
    await page.locator(`.lr-inbox-card[data-item="${unmarked}"]`).click();
    const pane = page.locator(`.lr-review[data-item="pending:${unmarked}"]`);
    const approve = pane.getByRole("button", { name: "入库", exact: true });
    await expect(pane.locator('.lr-issue[data-code="lint"]')).toContainText("lint 发现");
    await expect(approve).toBeDisabled();
    // The options are ringed with the findings about the answer.
    await expect(pane.getByRole("group", { name: /\[V-CHOICE\] 选择题没有用/ })).toHaveCount(1);
    await app.screenshot("inbox-review-pane");

    // The fix: the edit settles into candidate.json, lint clears, approval writes the edited text.
    await pane.getByRole("radio", { name: "正确 B" }).check();
    await until(() => readFileSync(join(stagedDir(host, unmarked), "candidate.json"), "utf8").includes("\\\\item* $y$ 轴"), "the edit in candidate.json");
    await expect(approve).toBeEnabled();
    await expect(pane.locator(".lr-issues-end")).toHaveText("✓ 无错误");
    await expect(pane.getByRole("group", { name: /V-CHOICE/ })).toHaveCount(0);
    await approve.click();
    await until(() => newQuestions(host, before).length === 1, "the approved question file");
    const [written] = newQuestions(host, before);
    expect(sourceOf(host, written)).toContain("\\item* $y$ 轴");
    expect(sourceOf(host, written)).toContain("%% answer: [B]");
    await until(() => !existsSync(stagedDir(host, unmarked)), "the approved candidate's staging folder gone");
    await expect(entry.locator(".lr-sidebar-count")).toHaveText("2");

    // Discard from the card: its button says what it does, no id.
    await page.locator(`.lr-inbox-card[data-item="${doomed}"]`).getByRole("button", { name: "丢弃", exact: true }).click();
    await until(() => !existsSync(stagedDir(host, doomed)), "the discarded staging folder");
    await expect(page.locator(".lr-inbox-card")).toHaveCount(1);
    await expect(entry.locator(".lr-sidebar-count")).toHaveText("1");

    // Arrow keys select among the cards; Escape-free: the inspector follows.
    await page.locator(".lr-inbox-header h2").click();
    await page.keyboard.press("ArrowRight");
    await expect(page.locator(`.lr-review[data-item="pending:${clean}"]`)).toHaveCount(1);

    // History rows from the event log.
    await page.getByRole("button", { name: "导入历史" }).click();
    const history = page.getByRole("dialog", { name: "导入历史" });
    await expect(history.locator('li[data-event="import.staged"]').first()).toContainText("已暂存");
    await expect(history.locator('li[data-event="import.completed"]').first()).toContainText("已入库");
    await app.screenshot("inbox-history");
    expect(app.errors).toEqual([]);
  });

  test("the deterministic batch offers a new id for a taken one", async ({ host, launch }) => {
    const taken = question("math-prob-001", "[A]", "与样例同号的题", "\\item* 甲\n\\item 乙");
    const [item] = await stage(host, [{ fileName: "taken.tex", content: taken }]);
    const original = sourceOf(host, "math-prob-001.q");
    const before = itemDirs(host);
    const { page, errors } = await launch();
    await openInbox(page);
    const batch = page.getByRole("region", { name: "1 个确定性候选待批量确认" });
    // The review pane cannot give it a new id: its refusal does not offer one.
    await batch.locator(`li[data-item="${item}"] .lr-link`).click();
    await page.getByRole("button", { name: "入库", exact: true }).click();
    const refusal = page.locator(".lr-toast", { hasText: "入库失败：id `math-prob-001` 已存在于题库" });
    await expect(refusal).toBeVisible();
    expect(await refusal.textContent()).not.toMatch(/重新分配|reassign_id/);
    // The list can: its row says why and offers it.
    await batch.getByRole("button", { name: "导入所选 (1)" }).click();
    await expect(batch.locator(`li[data-item="${item}"] [role="alert"]`)).toContainText("已存在于题库");
    expect(await batch.locator(`li[data-item="${item}"] [role="alert"]`).textContent()).not.toContain("reassign_id");
    await batch.getByRole("button", { name: "重新分配 id 重试" }).click();
    await until(() => newQuestions(host, before).length === 1, "the reassigned question");
    const [dir] = newQuestions(host, before);
    expect(dir).not.toBe("math-prob-001.q");
    expect(sourceOf(host, dir)).toContain("与样例同号的题");
    expect(sourceOf(host, "math-prob-001.q")).toBe(original);
    await expect(page.locator(".lr-inbox-card")).toHaveCount(0);
    await expect(page.getByText("收件箱空空如也")).toBeVisible();
    // The review pane's, the batch, then the one retried with a new id.
    const approvals = (await host.get<Call[]>("calls")).filter((c) => c.command.startsWith("import_approve"));
    expect(approvals.map((c) => [c.command, c.args.reassignId ?? c.args.itemIds])).toEqual([
      ["import_approve", false],
      ["import_approve_batch", [item]],
      ["import_approve", true],
    ]);
    expect(errors).toEqual([]);
  });

  test("a review run driven by keys", async ({ host, launch }) => {
    const [first, second, third] = await stage(host, [1, 2, 3].map((n) => ({ fileName: `q${n}.tex`, content: CLEAN(n) })));
    const before = itemDirs(host);
    const app = await launch();
    const { page } = app;
    await openInbox(page);
    // Sorted by confidence they tie; the run follows the list.
    await expect(page.locator(".lr-inbox-card")).toHaveCount(3);
    const order = await page.locator(".lr-inbox-card").evaluateAll((cards) => cards.map((c) => (c as HTMLElement).dataset.item!));
    expect(new Set(order)).toEqual(new Set([first, second, third]));
    // The batch list draws each stem's formula, as the cards do.
    const batch = page.getByRole("region", { name: "3 个确定性候选待批量确认" });
    await expect(batch.locator("li .katex")).toHaveCount(3);
    await expect(batch).not.toContainText("$");
    await page.getByRole("button", { name: "开始审核 3 条" }).click();
    const run = page.locator(".lr-run");
    await expect(run.locator(".lr-run-head strong")).toHaveText("第 1 / 3 条");
    // So does the queue beside the run.
    await expect(run.locator(".lr-run-queue li .katex")).toHaveCount(3);
    await expect(run.locator(".lr-run-queue")).not.toContainText("$");
    await app.screenshot("inbox-review-run");
    const current = () => run.locator(".lr-review").getAttribute("data-item");

    // S skips the first.
    await page.locator(".lr-run-head strong").click();
    await page.keyboard.press("s");
    await until(async () => (await current()) === "pending:" + order[1], "the second item");
    // Ctrl+Enter approves the second.
    await page.keyboard.press("Control+Enter");
    await until(async () => (await current()) === "pending:" + order[2], "the third item");
    expect(newQuestions(host, before)).toHaveLength(1);
    // One D only arms the discard; the second discards.
    await page.keyboard.press("d");
    await expect(run.getByRole("alert")).toHaveText("再按一次 D 确认丢弃这一条（不可撤销）");
    expect(existsSync(stagedDir(host, order[2]))).toBe(true);
    await page.keyboard.press("d");
    await expect(run.getByRole("status").filter({ hasText: "本轮审核完成" })).toContainText("入库 1 · 丢弃 1 · 跳过 1");
    expect(existsSync(stagedDir(host, order[2]))).toBe(false);
    await expect(run.locator(".lr-run-queue h3")).toHaveText("队列 3 / 3");

    // The skipped one again, then done.
    await run.getByRole("button", { name: "再处理跳过的 1 条" }).click();
    await expect(run.locator(".lr-run-head strong")).toHaveText("第 1 / 1 条");
    await until(async () => (await current()) === "pending:" + order[0], "the skipped item");
    await page.keyboard.press("Control+Enter");
    await expect(run.getByRole("status").filter({ hasText: "本轮审核完成" })).toContainText("入库 1 · 丢弃 0 · 跳过 0");
    await run.getByRole("button", { name: "完成" }).click();
    await expect(run).toHaveCount(0);
    expect(newQuestions(host, before)).toHaveLength(2);
    await expect(page.getByText("收件箱空空如也")).toBeVisible();
    expect(app.errors).toEqual([]);
  });
});


describe("new question through staging", () => {
  test("two questions are refused, cancel leaves nothing staged, one is stored and selected", async ({ host, launch }) => {
    const before = itemDirs(host);
    const app = await launch({ storage: WITH_CREATE });
    const { page } = app;
    const root = join(host.library, ".pending-import");
    const pending = () => (existsSync(root) ? readdirSync(root).filter((d) => existsSync(join(root, d, "candidate.json"))) : []);

    let dialog = await openNewQuestion(page);
    await dialog.getByRole("checkbox", { name: "高级：编辑 LaTeX 源码" }).check();
    await dialog.getByLabel("LaTeX 源码", { exact: true }).click();
    await page.keyboard.press("Control+a");
    // Two questions in one text: marked-up text is staged whole, as one
    // candidate, and the approval's lint refuses it; the dialog keeps the item.
    await page.keyboard.insertText(CLEAN(7) + "\n" + CLEAN(8));
    await dialog.getByRole("button", { name: "保存并入库" }).click();
    await expect(dialog.getByRole("alert")).toContainText("多题文件格式已移除，请手动拆分为单题文件");
    expect(pending().length).toBe(1);
    await dialog.getByRole("button", { name: "取消" }).click();
    await expect(dialog).toHaveCount(0);
    await until(() => pending().length === 0, "the staged items discarded");
    expect(newQuestions(host, before)).toEqual([]);

    dialog = await openNewQuestion(page);
    await dialog.getByLabel("题干", { exact: true }).fill("新题：$2+2=$");
    await dialog.getByLabel("选项 A 内容").fill("$4$");
    await dialog.getByRole("radio", { name: "正确 A" }).check();
    await dialog.getByRole("button", { name: "保存并入库" }).click();
    await expect(dialog).toHaveCount(0);
    await until(() => newQuestions(host, before).length === 1, "the new question file");
    const [dir] = newQuestions(host, before);
    expect(sourceOf(host, dir)).toContain("新题：$2+2=$");
    expect(pending()).toEqual([]);
    const qid = dir.replace(/\.q$/, "");
    await expect(page.locator(`.lr-card[data-qid="${qid}"]`)).toHaveAttribute("aria-pressed", "true");
    await expect(page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).locator(".lr-sidebar-count")).toHaveText("0");
    expect(app.errors).toEqual([]);
  });
});

// A w × h grey PNG: each size its own bytes, so each file is its own document.
// A chat reply as the OpenAI family writes it.
const openAiChat = (text: string) => ({
  json: { id: "c", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }] },
});

// One question as the model's split returns it. The solve of the answer
// check reads the same reply: its first entry's answer is the solver's.
const splitOf = (stem: string, confidence: number) =>
  openAiChat(
    JSON.stringify([
      {
        type: "单选题",
        question: stem,
        choices: [
          { label: "A", content: "$2$", isCorrect: true },
          { label: "B", content: "$1$", isCorrect: false },
        ],
        answer: "A",
        confidence,
      },
    ]),
  );

// The peers of a scan import: Mathpix at its own origin, the model and its
// embeddings on the OpenAI fake, so that the duplicate check runs too.
async function ocrPeers(host: TestHost) {
  const mathpix = await MathpixFake.start(host, { api: true });
  const openai = await Fake.start(host, "openai", "openai", ["https://api.openai.com"]);
  await configureAi(host, { defaultProvider: { kind: "open_ai" }, selectedModel: "gpt-4o" });
  await host.invoke("ai_set_key", { provider: { kind: "open_ai" }, key: "sk-open" });
  // No screen sets the embedding model: it is the settings file's own.
  const settings = join(host.library, ".index", "ai-settings.json");
  writeFileSync(settings, JSON.stringify({ ...JSON.parse(readFileSync(settings, "utf8")), embedding_model: "text-embedding-3-small" }));
  return { mathpix, openai };
}

type Staged = { item_id: string; tex: string; ocr: { job_id: string; page_index: number } | null };

// A scan through the real OCR import; its staged candidates.
async function ocrImport(host: TestHost, mathpix: MathpixFake, filePath: string) {
  const input = {
    filePath,
    libPath: host.library,
    ocrProvider: { kind: "mathpix" },
    ocrApiKey: mathpix.key,
    aiProvider: { kind: "open_ai" },
    aiModel: "gpt-4o",
  };
  return host.invoke<{ candidates: Staged[]; failedPageCount: number }>("ocr_import", { input });
}

// The MinerU service at its own origin, its key in this host's keychain: the
// provider re-recognition picks after Mathpix.
async function mineruSaas(host: TestHost) {
  const mineru = await MineruFake.start(host, { saas: true, pollMs: 50 });
  await host.invoke("ocr_key_set", { provider: { kind: "mineru_saas" }, key: mineru.key });
  return mineru;
}

// A file written into `dir`, made if need be; its path.
function fileIn(dir: string, name: string, bytes: Buffer): string {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, name), bytes);
  return join(dir, name);
}

// A rectangle dragged on the review pane's page image, between fractions of its size.
async function drawRegion(page: Page, pane: Locator, from: [number, number], to: [number, number]) {
  const box = (await pane.locator(".lr-region-box").boundingBox())!;
  await page.mouse.move(box.x + box.width * from[0], box.y + box.height * from[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * to[0], box.y + box.height * to[1], { steps: 4 });
  await page.mouse.up();
}

const candidateOf = (host: TestHost, itemId: string) =>
  JSON.parse(readFileSync(join(stagedDir(host, itemId), "candidate.json"), "utf8")) as Record<string, unknown>;

describe("OCR candidates", () => {
  test("the page image through the asset scope, the batch for review, completing the review, re-recognition's failure", async ({ host, launch }) => {
    await host.scanLibrary();
    const { mathpix, openai } = await ocrPeers(host);
    // A clean page inside the library: confident, its answer confirmed by the solve.
    const inside = fileIn(join(host.library, "scans"), "page-1.png", png(40, 30));
    await mathpix.script([{ text: "1. 第 1 题：$1+1=$ A. 2 B. 1" }]);
    await openai.always("/chat/completions", splitOf("第 1 题：$1+1=$", 0.95));
    const [first] = (await ocrImport(host, mathpix, inside)).candidates;
    // A doubtful page outside the library: the model's check flags its type and answer.
    const outside = fileIn(join(host.root, "inputs"), "outside.png", png(41, 30));
    await mathpix.script([{ text: "2. 第 2 题：$1+2=$ A. 3 B. 2" }]);
    await openai.script("/chat/completions", [
      splitOf("第 2 题：$1+2=$", 0.6),
      openAiChat(
        JSON.stringify([
          { code: "TYPE_UNCERTAIN", reason: "更像填空题", severity: "warn" },
          { code: "ANSWER_INCOHERENT", reason: "答案区写的是 B", severity: "warn" },
        ]),
      ),
    ]);
    const [second] = (await ocrImport(host, mathpix, outside)).candidates;
    const fixture1 = first.item_id;
    const fixture2 = second.item_id;
    const mineru = await mineruSaas(host);
    await mineru.script({ states: ["failed"], errMsg: "页面无法解析" });
    const before = itemDirs(host);
    const app = await launch();
    const { page } = app;
    await openInbox(page);

    // Inside the library the page loads with its region; a path outside the scope does not.
    // A scan's card and review name its file, as other cards do, not its whole path.
    await expect(page.locator(`.lr-inbox-card[data-item="${fixture1}"] .lr-inbox-ref`)).toHaveText("page-1.png");
    await page.locator(`.lr-inbox-card[data-item="${fixture1}"]`).click();
    let pane = page.locator(`.lr-review[data-item="pending:${fixture1}"]`);
    await expect(pane.locator(".lr-review-ref")).toHaveText("page-1.png");
    const rect = pane.getByRole("group", { name: "识别区域" });
    await expect(rect).toBeVisible();
    // A rectangle drawn on the page, then nudged right by one arrow step.
    await drawRegion(page, pane, [0.2, 0.3], [0.6, 0.7]);
    await rect.focus();
    await page.keyboard.press("ArrowRight");
    const drawnRegion = JSON.parse((await rect.getAttribute("data-region"))!) as { x: number; y: number; width: number; height: number };
    expect(drawnRegion.x).toBeCloseTo(0.2025, 1);
    expect(drawnRegion.width).toBeCloseTo(0.4, 1);
    await app.screenshot("inbox-region-editor");
    // Re-recognition reaches its command and shows what it answered: the next
    // provider untried fails the page.
    await pane.getByRole("button", { name: "重新识别此区域" }).click();
    await expect(page.locator(".lr-toast-error").last()).toContainText("OCR 识别失败：MinerU 处理失败：页面无法解析", { timeout: BUDGET.ocrRun });
    const reprocess = (await host.get<Call[]>("calls")).find((c) => c.command === "import_ocr_reprocess");
    expect(reprocess?.args).toMatchObject({ libPath: host.library, itemId: fixture1, action: "recognize", ocrProvider: null });
    // The region went to the candidate first.
    const stored = JSON.parse(readFileSync(join(stagedDir(host, fixture1), "candidate.json"), "utf8")).ocr_region;
    expect(stored).toEqual(drawnRegion);

    await page.locator(`.lr-inbox-card[data-item="${fixture2}"]`).click();
    pane = page.locator(`.lr-review[data-item="pending:${fixture2}"]`);
    await expect(pane.getByRole("alert")).toContainText("原图加载失败");
    // Its flags: an issue with each reason, and the type and answer fields ringed with them.
    await expect(pane.locator('.lr-issue[data-code="semantic-flags"]')).toContainText("AI 语义复核提示：");
    await expect(pane.locator('.lr-issue[data-code="semantic-flags"]')).toContainText("答案区写的是 B");
    await expect(pane.getByLabel("[题型存疑] 更像填空题")).toHaveCount(1);
    await app.screenshot("inbox-review-flags");

    // Only the clean one is eligible for the OCR batch, which files it for review;
    // the model checks only what it was unsure of, so that comes first.
    const batch = page.getByRole("region", { name: "OCR 批量入库（跳过逐题校对）" });
    await expect(batch.locator(`li[data-item="${fixture2}"]`)).toContainText("置信度低于 70%");
    await batch.getByRole("button", { name: "批量入库（1）" }).click();
    await until(() => newQuestions(host, before).length === 1, "the question filed for review");
    const [dir] = newQuestions(host, before);
    expect(sourceOf(host, dir)).toContain("needs_review");

    // Library items awaiting review: "完成校对" takes the tag off the file.
    const qid = dir.replace(/\.q$/, "");
    // The filed question's own card, once the list has drawn it.
    const card = page.locator(`.lr-inbox-card[data-item="library-${qid}"]`);
    await card.click();
    await expect(card).toHaveAttribute("aria-pressed", "true");
    await page.getByRole("button", { name: "完成校对" }).click();
    await until(() => !sourceOf(host, dir).includes("needs_review"), "the review tag removed from the file");
    await expect(page.locator(".lr-inbox-card")).toHaveCount(1);
    expect(app.errors).toEqual([]);
  });
});

describe("re-recognition", () => {
  test("a region drawn and stored, then the page recognised again by the next provider replaces the page's candidates", async ({ host, launch }) => {
    await host.scanLibrary();
    const { mathpix, openai } = await ocrPeers(host);
    const scan = fileIn(join(host.library, "scans"), "page.png", png(48, 36));
    await mathpix.script([{ text: "1. 旧的第一题 A. 2 B. 1\n2. 旧的第二题 A. 2 B. 1" }]);
    await openai.script("/chat/completions", [
      openAiChat(
        JSON.stringify(
          ["旧的第一题", "旧的第二题"].map((question) => ({ type: "解答题", question, answer: "", confidence: 0.9 })),
        ),
      ),
    ]);
    const staged = (await ocrImport(host, mathpix, scan)).candidates;
    expect(staged).toHaveLength(2);
    const [old, sibling] = staged.map((c) => c.item_id);
    const mineru = await mineruSaas(host);
    await mineru.script({ states: ["done"], archive: { pages: ["1. 新识别的题目：求 $x^2=4$ 的解。"] } });
    await openai.always("/chat/completions", splitOf("新识别的题目：求 $x^2=4$ 的解。", 0.9));
    const app = await launch();
    const { page } = app;
    await openInbox(page);

    await page.locator(`.lr-inbox-card[data-item="${old}"]`).click();
    const pane = page.locator(`.lr-review[data-item="pending:${old}"]`);
    await drawRegion(page, pane, [0.1, 0.1], [0.5, 0.6]);
    const region = JSON.parse((await pane.getByRole("group", { name: "识别区域" }).getAttribute("data-region"))!);
    await pane.getByRole("button", { name: "重新识别此区域" }).click();

    // Both old candidates of the page are gone, one new one stands in their place.
    // Replaced once the run's own folder has gone: until then the new one may
    // still be on its way in.
    const root = join(host.library, ".pending-import");
    await until(
      () =>
        !existsSync(stagedDir(host, old)) &&
        !existsSync(stagedDir(host, sibling)) &&
        !readdirSync(root).some((d) => d.startsWith(".publishing-")),
      "the page's old candidates replaced",
      BUDGET.ocrRun,
    );
    const now = readdirSync(root).filter((d) => existsSync(join(root, d, "candidate.json")));
    expect(now).toHaveLength(1);
    const fresh = candidateOf(host, now[0]) as { tex: string; ocr: { job_id: string; page_index: number; tried_providers: unknown[] } };
    expect(fresh.tex).toContain("新识别的题目");
    expect(fresh.ocr).toMatchObject({ job_id: staged[0].ocr!.job_id, page_index: 0, tried_providers: [{ kind: "mathpix" }, { kind: "mineru_saas" }] });
    await expect(page.locator(".lr-toast", { hasText: "已用新识别结果替换" })).toHaveCount(1);
    await expect(page.locator(".lr-inbox-card")).toHaveCount(1);
    await expect(page.locator(`.lr-inbox-card[data-item="${now[0]}"]`)).toContainText("新识别的题目");
    // The teacher stays on the page: its new candidate is selected and open for review.
    await expect(page.locator(`.lr-inbox-card[data-item="${now[0]}"]`)).toHaveAttribute("aria-pressed", "true");
    await expect(page.locator(`.lr-review[data-item="pending:${now[0]}"]`)).toBeVisible();
    // The region was stored before the call: the command saw it on disk.
    const calls = (await host.get<Call[]>("calls")).map((c) => c.command);
    expect(calls.indexOf("import_update_ocr_region")).toBeLessThan(calls.indexOf("import_ocr_reprocess"));
    const updated = (await host.get<Call[]>("calls")).find((c) => c.command === "import_update_ocr_region");
    expect(updated?.args.region).toEqual(region);
    expect((await mineru.requests()).upload).toHaveLength(1);
    await app.screenshot("inbox-re-recognised");
    expect(app.errors).toEqual([]);
  });
});

describe("duplicates", () => {
  test("a staged copy of a library question opens beside it in the comparison dialog", async ({ host, launch }) => {
    // The library's question with its id dropped and its stem reworded a little.
    const raw = readFileSync(join(host.library, "items", "chn-idiom-001.q", "source.lrq"), "utf8")
      .replace("%% id: chn-idiom-001\n", "")
      .replace("很不能让人满意", "很难让人满意");
    const [item] = await stage(host, [{ fileName: "dup.tex", content: raw }]);
    const app = await launch();
    const { page } = app;
    await openInbox(page);
    await page.locator(`.lr-inbox-card[data-item="${item}"]`).click();
    const pane = page.locator(`.lr-review[data-item="pending:${item}"]`);
    await pane.getByRole("button", { name: "疑似重复 1" }).click();
    const dialog = page.getByRole("dialog", { name: "并排对比" });
    await expect(dialog.getByRole("button", { name: /^chn-idiom-001 相似度 \d+% 本地库$/ })).toHaveAttribute("aria-pressed", "true");
    const [current, existing] = [dialog.locator("section").nth(0), dialog.locator("section").nth(1)];
    await expect(current).toContainText("当前候选");
    await expect(current).toContainText("很难让人满意");
    await expect(existing).toContainText("库内已有 chn-idiom-001");
    await expect(existing).toContainText("很不能让人满意");
    await app.screenshot("inbox-compare");
    await dialog.getByRole("button", { name: "关闭" }).click();
    await expect(dialog).toHaveCount(0);
    expect(app.errors).toEqual([]);
  });
});

describe("restructuring", () => {
  test("raw texts kept whole are restructured by the model, one after another", async ({ host, launch }) => {
    await host.scanLibrary();
    await host.invoke("import_stage_texts", {
      libPath: host.library,
      files: [
        { fileName: "raw-1.txt", content: "一、计算 2+2 的值。" },
        { fileName: "raw-2.txt", content: "二、计算 3+3 的值。" },
      ],
    });
    const ollama = await Fake.start(host, "ollama", "ollama");
    await configureAi(host, { defaultProvider: { kind: "ollama" }, ollamaEndpoint: ollama.base, selectedModel: "qwen2.5:7b" });
    await ollama.always("/api/chat", ollamaChat(JSON.stringify([{ question: "计算 $2+2$ 的值。", type: "解答题", confidence: 0.9 }])));
    const { page, errors } = await launch();
    await openInbox(page);
    await page.getByRole("button", { name: "重新整理 2 条" }).click();
    await expect(page.locator(".lr-toast", { hasText: "已重新整理 2 条" })).toHaveCount(1);
    const calls = (await host.get<Call[]>("calls")).filter((c) => c.command === "import_resplit");
    expect(calls.map((c) => c.args.aiModel)).toEqual(["qwen2.5:7b", "qwen2.5:7b"]);
    // The placeholders are replaced by the model's questions, staged on disk.
    await expect(page.locator(".lr-inbox-card")).toHaveCount(2);
    await expect(page.locator(".lr-inbox-card").first()).toContainText("解答题");
    const staged = readdirSync(join(host.library, ".pending-import")).filter((d) => existsSync(join(stagedDir(host, d), "candidate.json")));
    expect(staged).toHaveLength(2);
    for (const d of staged) expect(readFileSync(join(stagedDir(host, d), "candidate.json"), "utf8")).toContain("计算 $2+2$ 的值。");
    expect(errors).toEqual([]);
  });
});

describe("failed OCR pages", () => {
  test("pages of one job with one error are one row; a retry sets the page pending in the job database", async ({ host, launch }) => {
    await host.scanLibrary();
    const { mathpix } = await ocrPeers(host);
    // Three pages of one scan that Mathpix refuses alike, and a page of another it answers with a server error.
    const inputs = join(host.root, "inputs");
    const [threePages, onePage] = [fileIn(inputs, "three.pdf", pdf(3)), fileIn(inputs, "one.png", png(30, 20))];
    await mathpix.script([{ error: "image too blurry" }, { error: "image too blurry" }, { error: "image too blurry" }]);
    const three = await ocrImport(host, mathpix, threePages).catch((e: unknown) => e);
    await mathpix.script([{ status: 500, rawBody: "boom" }]);
    const one = await ocrImport(host, mathpix, onePage).catch((e: unknown) => e);
    const db = join(host.library, ".index", "ocr-jobs.sqlite3");
    // The backend may hold its write lock a moment: sqlite3 waits for it.
    const sql = (q: string) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", db, q], { encoding: "utf8" }).trim();
    // Both imports answer their failure; the pages stay failed in the job database.
    expect([(three as { code: string }).code, (one as { code: string }).code]).toEqual(["E-CMD-OCR-PROVIDER", "E-CMD-OCR-FAILED"]);
    const jobA = sql("SELECT job_id FROM ocr_jobs WHERE total_pages = 3");
    const jobB = sql("SELECT job_id FROM ocr_jobs WHERE total_pages = 1");
    const app = await launch();
    const { page } = app;
    await openInbox(page);
    const group = page.locator(`.lr-failed-group[data-job="${jobA}"]`);
    await expect(group).toContainText("OCR 第 1–3 页识别失败（共 3 页）");
    await expect(group).toContainText("Mathpix 返回错误：image too blurry");
    await expect(group).toContainText("处理办法：");
    const single = page.locator(`.lr-failed-row[data-job="${jobB}"]`);
    // The page's own words; the codes only behind 详情, and no ids on the button.
    await expect(single).toContainText("OCR 第 1 页识别失败 整文档 OCR 失败：OCR 识别失败：HTTP 500");
    await expect(single.locator(".lr-failed-text > span")).not.toContainText("E-CMD-OCR");
    await single.getByText("详情").click();
    await expect(single.locator(".lr-failed-detail code")).toContainText("E-CMD-OCR-COVERAGE：整文档 OCR 失败：OCR 识别失败：HTTP 500");
    const retry = single.getByRole("button", { name: "重试", exact: true });
    // The retry button stands beside the message, not over it.
    const [text, retryButton] = await Promise.all([single.locator(".lr-failed-text").boundingBox(), retry.boundingBox()]);
    expect(text!.x + text!.width).toBeLessThanOrEqual(retryButton!.x);
    await app.screenshot("inbox-failed-pages");
    await retry.click();
    await until(() => sql(`SELECT status FROM ocr_pages WHERE job_id = '${jobB}' AND page_index = 0`) === "pending", "the page pending again");
    await expect(single).toHaveCount(0);
    expect(sql("SELECT count(*) FROM ocr_pages WHERE status = 'failed'")).toBe("3");
    expect(app.errors).toEqual([]);
  });
});

// A copy of the sample library under the host's root, under its own name.
function libraryCopy(root: string, name: string): string {
  const dir = join(root, "libraries", name);
  cpSync(SAMPLE_LIBRARY, dir, { recursive: true, filter: (src) => !src.includes("/.index") });
  const marker = join(dir, ".lorvixlib");
  writeFileSync(marker, JSON.stringify({ ...JSON.parse(readFileSync(marker, "utf8")), name }, null, 2) + "\n");
  return dir;
}

describe("one library at a time", () => {
  test("another library never shows this one's candidates; one that cannot be written says why before any work", async ({ browser }) => {
    // A page the web import would fetch: it must never be asked for.
    const seen: string[] = [];
    const pages = createServer((req, res) => {
      seen.push(req.url ?? "");
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end("<!doctype html><html><body><article><p>1. 计算 2+2 的值。</p></article></body></html>");
    });
    await new Promise<void>((ok) => pages.listen(0, "127.0.0.1", ok));
    // 坏题库's staging folder is a file, so its inbox cannot be read; 只读题库
    // is on a read-only mount (its index alone may be written, so it opens).
    const host = await TestHost.start({
      readOnly: ["libraries/只读题库"],
      writable: ["libraries/只读题库/.index"],
      prepare: (root) => {
        writeFileSync(join(libraryCopy(root, "坏题库"), ".pending-import"), "不是文件夹");
        mkdirSync(join(libraryCopy(root, "只读题库"), ".index"));
      },
    });
    try {
      await host.post("route-http", { origin: "http://pages.test", port: (pages.address() as AddressInfo).port });
      const [broken, readOnly] = ["坏题库", "只读题库"].map((n) => join(host.root, "libraries", n));
      const [mine] = await stage(host, [{ fileName: "a.tex", content: CLEAN(1) }]);
      const app = await launchOn(browser, host, { storage: { "lr-libpath-history": JSON.stringify([host.library, broken, readOnly]) } });
      const { page } = app;
      await openInbox(page);
      await expect(page.locator(`.lr-inbox-card[data-item="${mine}"]`)).toHaveCount(1);

      const switchTo = async (name: string) => {
        await page.getByRole("button", { name: "切换题库" }).click();
        await page.getByRole("menuitem", { name }).click();
        await expect(page.getByRole("button", { name: "切换题库" })).toContainText(name);
        await openInbox(page);
      };
      const reason = page.locator(".lr-inbox").getByRole("status");
      await switchTo("坏题库");
      await expect(reason).toContainText("读不出这个题库的收件箱");
      await expect(reason).toContainText(join(broken, ".pending-import"));
      await expect(page.locator(".lr-inbox-card")).toHaveCount(0);
      await expect(page.locator(".lr-inbox-header h2")).toContainText("收件箱 0");

      await switchTo("只读题库");
      await expect(reason).toContainText("题库所在的磁盘或共享是只读的");
      await expect(page.locator(".lr-inbox-card")).toHaveCount(0);
      await app.screenshot("inbox-read-only-library");
      // The web import stops before it fetches anything, and says why.
      await page.getByRole("button", { name: "导入", exact: true }).click();
      await page.getByRole("menu").getByRole("menuitem", { name: "粘贴网址…" }).click();
      const dialog = page.getByRole("dialog", { name: "从网址导入" });
      await dialog.getByPlaceholder("https://…").fill("http://pages.test/q.html");
      await dialog.getByRole("button", { name: "抓取" }).click();
      await expect(page.locator(".lr-toast", { hasText: "抓取失败：题库所在的磁盘或共享是只读的，不能在这里导入、整理或保存" })).toHaveCount(1);
      await expect(dialog).toHaveCount(1);
      expect(seen).toEqual([]);
      await app.screenshot("inbox-read-only-web-import");
      await dialog.getByRole("button", { name: "取消" }).click();
      // A new folder names the cause, not only that saving failed.
      const folders = page.locator(".lr-pane .lr-folders");
      await folders.getByRole("button", { name: "新建文件夹" }).click();
      await folders.getByRole("textbox", { name: "文件夹名称" }).fill("期末复习");
      await folders.getByRole("textbox", { name: "文件夹名称" }).press("Enter");
      await expect(page.locator(".lr-toast", { hasText: "题库所在的磁盘或共享是只读的，不能在这里导入、整理或保存" })).toHaveCount(1);
      await expect(page.locator(".lr-toast", { hasText: "保存文件夹结构失败" })).toHaveCount(0);
      await app.screenshot("inbox-read-only-folder");
      // A save from the editor names the read-only disk as every other write does.
      await page.locator(".lr-sidebar-entry", { hasText: "全部" }).click();
      const editor = await openEditor(page, "math-func-001");
      await editor.locator(".cm-content").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.insertText("\n% 改一处");
      await editor.getByRole("button", { name: "保存", exact: true }).click();
      await expect(editor.getByRole("status")).toHaveText("题库所在的磁盘或共享是只读的，不能在这里导入、整理或保存");
      await app.screenshot("editor-read-only-save");
      await editor.getByRole("button", { name: /返回/ }).click();
      await page.getByRole("dialog", { name: "有未保存的更改" }).getByRole("button", { name: "放弃更改" }).click();
      // The first library still holds its candidate, shown under its own name again.
      await switchTo("示例题库");
      await expect(page.locator(`.lr-inbox-card[data-item="${mine}"]`)).toHaveCount(1);
      await app.context.close();
    } finally {
      pages.close();
      await host.stop();
    }
  });
});
