// Reviewing staged candidates as a teacher does: the card follows what is
// edited beside it, Ctrl+Enter in the LaTeX editor of the run approves,
// raw text is reviewed with its preview beside it, a staged picture shows as
// a picture, a Word document's picture and the model's candidate are shown
// whole, the narrow inspector keeps its fields whole; read back from disk.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import type { Page } from "playwright-core";
import { expect, test, until, type Call } from "../harness/fixture";
import type { TestHost } from "../harness/host";
import { png } from "../harness/scans";
import { configureAi, Fake, ollamaChat } from "../ai/fakes";
import { docx } from "../import/ooxml";

const META = (id: string, subject: string) => `%%LORVIX-META v=0.1
%% id: ${id}
%% type: 单选题
%% answer: [A]
%% subject: ${subject}
%%END-META
`;
const CHOICE = (id: string, subject: string, stem: string) =>
  `${META(id, subject)}\n\\begin{question}\n${stem}\n\\begin{choices}\n\\item* 甲\n\\item 乙\n\\end{choices}\n\\end{question}\n`;

function fileIn(host: TestHost, name: string, bytes: Buffer | string): string {
  const dir = join(host.root, "inputs");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, name), bytes);
  return join(dir, name);
}

async function stageFiles(host: TestHost, paths: string[]) {
  await host.scanLibrary();
  return (await host.invoke<{ candidates: { item_id: string; tex: string }[] }>("import_stage_files", { libPath: host.library, paths })).candidates;
}

async function openInbox(page: Page) {
  await page.locator(".lr-card[data-qid]").first().waitFor();
  await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
}

// Whether the toast saying `text` is shown and nothing lies over its middle.
async function toastOnTop(page: Page, text: string): Promise<boolean> {
  const shown = page.locator(".lr-toast", { hasText: text });
  if ((await shown.count()) !== 1) return false;
  return shown.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return !!top && el.contains(top);
  });
}

const questionFiles = (host: TestHost) => readdirSync(join(host.library, "items")).filter((d) => existsSync(join(host.library, "items", d, "source.lrq")));

describe("review", () => {
  test("the full-screen review shows what 入库 did: a Word picture's refusal naming it as the review numbers it, then a success", async ({ host, launch }) => {
    await host.scanLibrary();
    const ollama = await Fake.start(host, "ollama", "ollama");
    await configureAi(host, { defaultProvider: { kind: "ollama" }, ollamaEndpoint: ollama.base, selectedModel: "qwen2.5:7b" });
    // The model never names the document's picture: it stays unbound.
    await ollama.always("/api/chat", ollamaChat(JSON.stringify([{ question: "说明函数 $y=x^3$ 在 $\\mathbb{R}$ 上的单调性。", type: "解答题", confidence: 0.95 }])));
    const word = fileIn(host, "函数.docx", docx(["1. 说明函数 y=x^3 在 R 上的单调性。", png(40, 30, { x: 10, y: 5, size: 20 })]));
    const [plain] = await stageFiles(host, [fileIn(host, "ok.tex", CHOICE("run-outcome", "数学", "全屏入库的题"))]);
    const before = new Set(questionFiles(host));
    const app = await launch();
    const { page } = app;
    await openInbox(page);
    await host.drop([word]);
    await page.getByRole("button", { name: "开始审核 2 条" }).click();
    const run = page.getByRole("dialog", { name: "全屏审核" });
    // The Word candidate first: its picture is 图 1 beside its text, and the refusal says so.
    const pane = run.locator(".lr-review[data-wide]");
    if ((await pane.getAttribute("data-item")) === `pending:${plain.item_id}`) await run.getByRole("button", { name: "下一条" }).click();
    await expect(pane.locator(".lr-review-pictures figcaption")).toHaveText(["图 1"]);
    await pane.getByRole("button", { name: "入库", exact: true }).click();
    const refusal = "入库失败：原文图片尚未绑定到生成题目：图 1；请恢复明确引用后重新整理，原附件已保留。";
    await until(() => toastOnTop(page, refusal), "the refusal over the review");
    await app.screenshot("inbox-run-refused");
    await expect(page.locator(".lr-toast")).not.toContainText("import-");
    expect(questionFiles(host).filter((d) => !before.has(d))).toHaveLength(0);

    await run.getByRole("button", { name: "跳过" }).click();
    await expect(pane).toHaveAttribute("data-item", `pending:${plain.item_id}`);
    await pane.getByRole("button", { name: "入库", exact: true }).click();
    await until(() => toastOnTop(page, "已入库"), "the success over the review");
    await until(() => questionFiles(host).some((d) => !before.has(d)), "the approved question file");
    await app.screenshot("inbox-run-approved");
  });

  test("a queue row of the run shows the stem's start with its formulas, cut inside the row", async ({ host, launch }) => {
    const stem = "说明函数 $y=x^3$ 在 $\\mathbb{R}$ 上的单调性，并证明你的结论，写出完整的推理过程。";
    const [c] = await stageFiles(host, [fileIn(host, "row.tex", CHOICE("run-row", "数学", stem))]);
    const app = await launch();
    const { page } = app;
    await openInbox(page);
    await page.getByRole("button", { name: "开始审核 1 条" }).click();
    const row = page.getByRole("navigation", { name: "队列 0 / 1" }).getByRole("button");
    await expect(row.locator(".lr-inbox-stemline .katex")).toHaveCount(2);
    // The stem line ends inside its row: a line that runs past it is hidden
    // whole by the row's cut, its formulas alone left painted.
    const inside = await row.evaluate((button) => {
      const line = button.querySelector(".lr-inbox-stemline")!;
      const text = document.createRange();
      const first = line.querySelector(".lr-q-markup span")!.firstChild!;
      text.setStart(first, 0);
      text.setEnd(first, 4);
      const [b, l, t, f] = [button, line, text, line.querySelector(".katex")!].map((x) => x.getBoundingClientRect());
      return { line: l.left >= b.left && l.right <= b.right, order: t.right <= f.left, text: text.toString() };
    });
    expect(inside).toEqual({ line: true, order: true, text: "说明函数" });
    await app.screenshot("inbox-run-queue-row");
    expect(c.tex).toContain("\\mathbb{R}");
  });

  test("a file dropped twice: the second copy is called the same as the candidate already in the inbox, not a library question", async ({ host, launch }) => {
    await host.scanLibrary();
    const path = fileIn(host, "again.tex", CHOICE("copy-again", "数学", "同一份材料导入两次的题"));
    const app = await launch();
    const { page } = app;
    await openInbox(page);
    const count = page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).locator(".lr-sidebar-count");
    await host.drop([path]);
    await expect(count).toHaveText("1");
    await host.drop([path]);
    await expect(count).toHaveText("2");
    const staged = join(host.library, ".pending-import");
    const records = readdirSync(staged)
      .filter((d) => existsSync(join(staged, d, "candidate.json")))
      .map((d) => JSON.parse(readFileSync(join(staged, d, "candidate.json"), "utf8")) as { item_id: string; dup_hint: { qid: string } | null });
    const copy = records.find((r) => r.dup_hint)!;
    const first = records.find((r) => !r.dup_hint)!;
    // The record names the waiting candidate, not a question of the library.
    expect(copy.dup_hint!.qid).toBe(first.item_id);

    const card = page.locator(`.lr-inbox-card[data-item="${copy.item_id}"]`);
    await expect(card.locator(".lr-inbox-card-foot")).toContainText("与收件箱里另一条相同");
    const cards = (await page.locator(".lr-inbox-card").allTextContents()).join("\n");
    expect(cards).not.toMatch(/与库内|相似 100%/);
    expect(cards).not.toContain(first.item_id);
    await expect(page.locator(`.lr-inbox-card[data-item="${first.item_id}"] .lr-inbox-card-foot .lr-chip`)).toHaveCount(0);
    await app.screenshot("inbox-copy-card");

    await card.click();
    const issue = page.locator('.lr-review .lr-issue[data-code="dup-hint"]');
    const more = page.locator(".lr-review .lr-issues").getByRole("button", { name: /^还有/ });
    if (await more.count()) await more.click();
    await expect(issue).toHaveText("与收件箱里另一条候选相同：同一份材料导入了两次，保留一条即可");
    await app.screenshot("inbox-copy-review");
  });

  test("the card follows a subject edited in the review pane, without a new read of the inbox", async ({ host, launch }) => {
    const [c] = await stageFiles(host, [fileIn(host, "a.tex", CHOICE("review-follow", "数学", "下列说法正确的是"))]);
    const app = await launch();
    const { page } = app;
    await openInbox(page);
    const card = page.locator(`.lr-inbox-card[data-item="${c.item_id}"]`);
    await expect(card.locator(".lr-inbox-subject")).toHaveText("数学");
    await card.click();
    const reads = (await host.get<Call[]>("calls")).filter((x) => x.command === "inbox_list").length;
    await page.locator(".lr-review").getByRole("textbox", { name: "学科", exact: true }).fill("物理");
    await until(async () => (await host.get<Call[]>("calls")).some((x) => x.command === "import_update_pending"), "the edit saved");
    await expect(card.locator(".lr-inbox-subject")).toHaveText("物理");
    expect((await host.get<Call[]>("calls")).filter((x) => x.command === "inbox_list").length).toBe(reads);
    await app.screenshot("inbox-card-follows-edit");
    expect(readFileSync(join(host.library, ".pending-import", c.item_id, "candidate.json"), "utf8")).toContain("%% subject: 物理");
  });

  test("in the narrow inspector every field and button of the structured form ends inside the pane", async ({ host, launch }) => {
    const [c] = await stageFiles(host, [fileIn(host, "w.tex", CHOICE("review-width", "数学", "字段宽度的题"))]);
    // The inspector at its narrowest, in the narrowest window that still shows it.
    const app = await launch({ width: 1100, storage: { "lr-panes": JSON.stringify({ sidebar: 18, inspector: 22 }) } });
    const { page } = app;
    await openInbox(page);
    await page.locator(`.lr-inbox-card[data-item="${c.item_id}"]`).click();
    const pane = page.locator(".lr-review");
    const subject = pane.getByRole("textbox", { name: "学科", exact: true });
    await subject.waitFor();
    // The pane's visible right edge: where its scrolling box ends.
    const edge = await pane.evaluate((el) => {
      let box = el as HTMLElement | null;
      let right = el.getBoundingClientRect().right;
      for (; box; box = box.parentElement) right = Math.min(right, box.getBoundingClientRect().right);
      return right;
    });
    const fields = pane.locator(".lr-se-form").locator("input, select, textarea, button");
    expect(await fields.count()).toBeGreaterThan(6);
    for (const field of await fields.all()) {
      const box = (await field.boundingBox())!;
      const name = (await field.getAttribute("aria-label")) ?? (await field.textContent());
      expect(box.x + box.width, name ?? "a field").toBeLessThanOrEqual(edge + 0.5);
    }
    await app.screenshot("inbox-review-fields-inside");
  });

  test("Ctrl+Enter in the LaTeX editor of the run approves the text as it stands", async ({ host, launch }) => {
    const [c] = await stageFiles(host, [fileIn(host, "b.tex", CHOICE("review-keys", "数学", "按键入库的题"))]);
    const before = new Set(questionFiles(host));
    const { page } = await launch();
    await openInbox(page);
    await page.getByRole("button", { name: "开始审核 1 条" }).click();
    await page.getByRole("checkbox", { name: "高级：编辑 LaTeX 源码" }).check();
    const source = page.locator(".lr-review .cm-content");
    await source.click();
    await page.keyboard.press("Control+Enter");
    await until(() => questionFiles(host).some((d) => !before.has(d)), "the approved question file");
    const [written] = questionFiles(host).filter((d) => !before.has(d));
    const text = readFileSync(join(host.library, "items", written, "source.lrq"), "utf8");
    // No line was put into the text by the key.
    expect(text).toContain("\\begin{question}\n按键入库的题\n\\begin{choices}");
    expect(text.split("\n").filter((l) => l.trim() === "").length).toBe(c.tex.split("\n").filter((l) => l.trim() === "").length);
    await expect(page.getByRole("status").filter({ hasText: "本轮审核完成" })).toContainText("入库 1");
  });

  test("raw text in the narrow inspector and in the run: the editor whole, its preview beside it", async ({ host, launch }) => {
    const raw = "1. 下列函数中，在区间 (0, +∞) 上单调递增的是（　　）\nA. y=-x  B. y=x^2\n2. 计算 2+3 的值。\n";
    const [c] = await stageFiles(host, [fileIn(host, "raw.txt", raw)]);
    const app = await launch();
    const { page } = app;
    await openInbox(page);
    await page.locator(`.lr-inbox-card[data-item="${c.item_id}"]`).click();
    const pane = page.locator(".lr-review");
    // The raw text is the editor's own: no second copy takes its room.
    await expect(pane.getByRole("heading", { name: "原文" })).toHaveCount(0);
    const [paneBox, editorBox] = [(await pane.boundingBox())!, (await pane.locator(".lr-review-editor").boundingBox())!];
    expect(editorBox.width).toBeGreaterThan(paneBox.width * 0.85);
    await app.screenshot("inbox-raw-inspector");

    await page.getByRole("button", { name: "全屏审核" }).click();
    const run = page.locator(".lr-review[data-wide]");
    const [editor, preview] = [run.locator(".lr-review-editor"), run.locator(".lr-review-preview")];
    await expect(preview).toContainText("尚未整理成题目结构");
    await expect(preview).toContainText("计算 2+3 的值。");
    const [e, p] = [(await editor.boundingBox())!, (await preview.boundingBox())!];
    expect(p.x).toBeGreaterThanOrEqual(e.x + e.width - 1);
    expect(Math.abs(p.y - e.y)).toBeLessThan(4);
    expect(Math.abs(p.width - e.width)).toBeLessThan(e.width * 0.2);
    await app.screenshot("inbox-raw-run");
  });

  test("a staged picture shows as a picture on the card and in the review's preview", async ({ host, launch }) => {
    fileIn(host, "fig.png", png(40, 30, { x: 10, y: 5, size: 20 }));
    const [c] = await stageFiles(host, [fileIn(host, "pic.tex", CHOICE("review-pic", "数学", "如图所示的图形是\n\\includegraphics{fig.png}"))]);
    expect(c.tex).toMatch(/\\includegraphics\{assets\/[^}]+\.png\}/);
    const app = await launch();
    const { page } = app;
    await openInbox(page);
    // In plain text the picture is a word, not its file's name.
    const batch = page.getByRole("region", { name: "1 个确定性候选待批量确认" });
    await expect(batch).toContainText("如图所示的图形是 [图]");
    await expect(batch).not.toContainText("assets/");
    await page.locator(`.lr-inbox-card[data-item="${c.item_id}"]`).click();
    await page.locator(".lr-review").getByRole("tab", { name: "预览" }).click();
    const img = page.locator(".lr-review-preview img.lr-q-img");
    await until(() => img.evaluate((el) => (el as HTMLImageElement).complete && (el as HTMLImageElement).naturalWidth === 40), "the picture drawn");
    await expect(page.locator(".lr-review-preview .lr-q-chip")).toHaveCount(0);
    await until(
      () => page.locator(`.lr-inbox-card[data-item="${c.item_id}"] img.lr-q-img`).evaluate((el) => (el as HTMLImageElement).naturalWidth === 40),
      "the picture on the card",
    );
    await app.screenshot("inbox-staged-picture");
  });

  test("a Word (AI) candidate: its stem on the card, its type and why the form cannot take it, its picture drawn", async ({ host, launch }) => {
    await host.scanLibrary();
    const ollama = await Fake.start(host, "ollama", "ollama");
    await configureAi(host, { defaultProvider: { kind: "ollama" }, ollamaEndpoint: ollama.base, selectedModel: "qwen2.5:7b" });
    // The model keeps the choices in the stem and never names the picture.
    const stem = "函数 $y=x^3$ 在 $\\mathbb{R}$ 上是（ ）";
    await ollama.always("/api/chat", ollamaChat(JSON.stringify([{ question: `${stem}\nA. 增函数 B. 减函数`, type: "单选题", confidence: 0.95 }])));
    const path = fileIn(host, "函数.docx", docx(["1. 函数 y=x^3 在 R 上是（ ）", png(40, 30, { x: 10, y: 5, size: 20 }), "A. 增函数 B. 减函数"]));
    const app = await launch();
    const { page } = app;
    await openInbox(page);
    // Dropped on the window: the page picks the model and asks for the import itself.
    await host.drop([path]);
    await expect(page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).locator(".lr-sidebar-count")).toHaveText("1");
    const staged = join(host.library, ".pending-import");
    const [id] = readdirSync(staged).filter((d) => existsSync(join(staged, d, "candidate.json")));
    const c = JSON.parse(readFileSync(join(staged, id, "candidate.json"), "utf8")) as { item_id: string; source_type: string; note: string };
    expect(c.source_type).toBe("word-ai");
    expect(c.note).toMatch(/import-[0-9a-f]{64}\.png/);

    const card = page.locator(`.lr-inbox-card[data-item="${c.item_id}"]`);
    const stemBox = await card.locator(".lr-inbox-stem").boundingBox();
    expect(stemBox!.height).toBeGreaterThan(16);
    await expect(card.locator(".lr-inbox-stem .katex")).toHaveCount(2);
    // The warning keeps inside the card and names the picture by the word for it.
    await expect(card).not.toContainText("import-");
    const cardBox = (await card.boundingBox())!;
    for (const note of await card.locator(".lr-inbox-card-notes p").all()) {
      const box = (await note.boundingBox())!;
      expect(box.x + box.width).toBeLessThanOrEqual(cardBox.x + cardBox.width);
    }
    // The picture's warning in words alone, the code behind it unsaid.
    await expect(card.locator(".lr-inbox-error")).toHaveCount(1);
    await expect(card).not.toContainText(/E-[A-Z]+-/);
    const discard = (await card.getByRole("button", { name: "丢弃" }).boundingBox())!;
    expect(discard.y + discard.height).toBeLessThanOrEqual(cardBox.y + cardBox.height);
    await app.screenshot("inbox-word-card");

    await card.click();
    const pane = page.locator(`.lr-review[data-item="pending:${c.item_id}"]`);
    await expect(pane.locator(".lr-review-type")).toHaveText("单选题");
    await expect(pane.getByRole("status")).toHaveText("题型为「单选题」，但选项不在 choices 环境里，暂不支持结构化编辑");
    // The document's picture is drawn beside its text, and in the warning that names it.
    const picture = pane.locator(".lr-review-pictures img");
    await until(() => picture.evaluate((el) => (el as HTMLImageElement).naturalWidth === 40), "the Word picture drawn");
    const mention = pane.locator('.lr-issue[data-code="item-error"] img.lr-inbox-mention');
    await until(() => mention.evaluate((el) => (el as HTMLImageElement).naturalWidth === 40), "the picture in the warning");
    await expect(pane.locator(".lr-review-left, .lr-issues")).not.toContainText(/import-[0-9a-f]{8}/);
    // The issues in a teacher's words: no codes, no setting names, and no
    // "no errors" under the warning in red.
    const issues = pane.locator(".lr-issues");
    await issues.getByRole("button", { name: /^还有/ }).click();
    await expect(issues.locator('.lr-issue[data-code="semantic-flags"]')).toContainText("未做语义查重");
    await expect(issues).not.toContainText(/E-[A-Z]+-|SEMANTIC_|embedding/);
    await expect(issues).not.toContainText("✓ 无错误");
    const paneBox = (await pane.boundingBox())!;
    const source = (await pane.locator(".lr-review-source").boundingBox())!;
    expect(source.x + source.width).toBeLessThanOrEqual(paneBox.x + paneBox.width + 1);
    await app.screenshot("inbox-word-review");
  });
});
