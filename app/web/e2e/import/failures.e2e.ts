// The import screens where something stands in the way, as a teacher meets
// it: a scan engine without its key, a broken Word file, a web page that
// cannot be reached, a document over the window limit, a sheet without data;
// each told in the interface's own words, the library's text behind 详情.
// And the menu and the progress box as they end.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import type { Page } from "playwright-core";
import { configureAi, Fake } from "../ai/fakes";
import { expect, test, until, type Call } from "../harness/fixture";
import type { TestHost } from "../harness/host";
import { pdf } from "../harness/scans";
import { xlsx } from "./ooxml";

const calls = (host: TestHost, command: string) => host.get<Call[]>("calls").then((all) => all.filter((c) => c.command === command));
const toast = (page: Page, text: string | RegExp) => page.locator(".lr-toast", { hasText: text });

function inputs(host: TestHost, files: Record<string, Buffer | string>): Record<string, string> {
  const dir = join(host.root, "inputs");
  mkdirSync(dir, { recursive: true });
  return Object.fromEntries(
    Object.entries(files).map(([name, bytes]) => {
      writeFileSync(join(dir, name), bytes);
      return [name, join(dir, name)];
    }),
  );
}

const staged = (host: TestHost) => {
  const dir = join(host.library, ".pending-import");
  return existsSync(dir)
    ? readdirSync(dir)
        .filter((d) => existsSync(join(dir, d, "candidate.json")))
        .map((d) => JSON.parse(readFileSync(join(dir, d, "candidate.json"), "utf8")) as { tex: string; subject: string })
    : [];
};

async function workspace(launch: () => Promise<{ page: Page; screenshot: (n: string) => Promise<string> }>) {
  const app = await launch();
  await app.page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
  return app;
}

describe("import failures in the interface's words", () => {
  test("a scan whose only engine has no key is not sent: the teacher is told which key to fill in", async ({ host, launch }) => {
    const ollama = await Fake.start(host, "ollama", "ollama");
    await configureAi(host, { defaultProvider: { kind: "ollama" }, ollamaEndpoint: ollama.base, selectedModel: "qwen2.5:7b" });
    const files = inputs(host, { "scan.pdf": pdf(1) });
    const app = await workspace(launch);
    await host.drop([files["scan.pdf"]]);
    await expect(toast(app.page, "请先在「设置 → OCR」中填写 MinerU SaaS 的 API key，再导入图片或 PDF")).toHaveCount(1);
    await app.screenshot("import-ocr-key-missing");
    expect(await calls(host, "ocr_import_batch")).toEqual([]);
    expect(await host.invoke<unknown[]>("import_batch_list_unfinished", { libPath: host.library })).toEqual([]);
  });

  test("a broken Word file and an unreachable page: our words, the library's text behind 详情", async ({ host, launch }) => {
    const files = inputs(host, { "坏.docx": Buffer.from("PK\x03\x04garbage", "latin1") });
    await host.post("route-http", { origin: "http://pages.test", port: 9 });
    const app = await workspace(launch);
    const { page } = app;
    await host.drop([files["坏.docx"]]);
    const word = toast(page, /^Word 导入失败：/);
    await expect(word).toContainText("Word 导入失败：这个 Word 文件读不出来：它可能已损坏，或不是 .docx 格式");
    // The library's own text waits, folded, behind 详情.
    expect(await word.locator(".lr-toast-detail .lr-toast-description").isVisible()).toBe(false);
    await word.getByText("详情").click();
    await expect(word.locator(".lr-toast-detail")).toContainText("E-CMD-IMPORT-WORD_PARSE: ");
    await expect(word.locator(".lr-toast-detail")).toContainText("Not a zip archive");
    await app.screenshot("import-word-broken");
    await word.getByRole("button", { name: "×" }).click();

    // Another file under a Word name: the backend's own text, which the toast shows, is in the teacher's words too.
    const renamed = inputs(host, { "改名.docx": Buffer.from("%PDF-1.4\n%\xe2\xe3\n", "latin1") });
    await host.drop([renamed["改名.docx"]]);
    const other = toast(page, /^Word 导入失败：/);
    await expect(other.locator(".lr-toast-text")).toHaveText(
      "Word 导入失败：.docx 文件里装的不是 Word 文档：文件可能已损坏，或是别的文件改成了 .docx 的名字；若是旧版 .doc 文件，请在 Word 中另存为 .docx 后重试",
    );
    await app.screenshot("import-word-not-word");
    await other.getByRole("button", { name: "×" }).click();

    await page.getByRole("button", { name: "导入", exact: true }).click();
    await page.getByRole("menuitem", { name: "粘贴网址…" }).click();
    const dialog = page.getByRole("dialog", { name: "从网址导入" });
    await dialog.getByRole("textbox").fill("http://pages.test/lesson.html");
    await dialog.getByRole("button", { name: "抓取" }).click();
    const web = toast(page, /^抓取失败：/);
    await expect(web).toContainText("抓取失败：无法取回这个网页，请检查网络连接和网址");
    await web.getByText("详情").click();
    await expect(web.locator(".lr-toast-detail")).toContainText("E-CMD-IMPORT-WEB_FETCH: 抓取网页失败：");
    await expect(dialog).toBeVisible();
    await app.screenshot("import-web-unreachable");
  });

  test("a document over the import's limit is told in the question, by its name, with nothing to continue", async ({ host, launch }) => {
    const dir = join(host.root, "inputs");
    mkdirSync(dir, { recursive: true });
    const textOf = (lines: number) => Array.from({ length: lines }, (_, i) => `${i + 1}. 请写出第 ${i + 1} 个数的平方，并说明理由。`).join("\n");
    // Lines enough for more windows than one import may use, by the real estimator.
    let lines = 512;
    let rows: { window_count: number; window_limit: number }[] = [];
    for (;;) {
      writeFileSync(join(dir, "大文档.md"), textOf(lines));
      rows = await host.invoke("import_estimate_windows", { paths: [join(dir, "大文档.md")] });
      if (rows[0].window_count > rows[0].window_limit) break;
      lines *= 2;
    }
    const { window_count: count, window_limit: limit } = rows[0];
    const app = await workspace(launch);
    const { page } = app;
    await host.drop([join(dir, "大文档.md")]);
    const told = page.getByRole("dialog", { name: "文档超过单次导入的上限" });
    await expect(told).toContainText(`「大文档.md」预计需要 ${count} 次 AI 调用，超过单次导入 ${limit} 次的上限，本次不会导入。`);
    await expect(told).toContainText("请把文档拆成几个较小的文件，再分别导入。");
    await expect(told).not.toContainText(dir);
    await expect(told.getByRole("button", { name: "继续导入" })).toHaveCount(0);
    await app.screenshot("import-over-limit");
    await told.getByRole("button", { name: "知道了" }).click();
    await expect(told).toHaveCount(0);
    expect(await calls(host, "import_stage_files")).toEqual([]);
    expect(staged(host)).toEqual([]);
  });
});

describe("the workbook wizard", () => {
  test("cancels at every step, says when a sheet has no data, files rows under the library's subject", async ({ host, launch }) => {
    const files = inputs(host, {
      "book.xlsx": xlsx([
        ["空表", [["题干", "答案"]]],
        ["选择", [["题干", "选项A", "选项B", "答案"], ["1+1=?", "2", "3", "A"]]],
      ]),
    });
    const app = await workspace(launch);
    const { page } = app;
    const wizard = page.getByRole("dialog", { name: "Excel 列映射" });
    await host.drop([files["book.xlsx"]]);
    await expect(wizard.getByRole("button", { name: "空表 · 没有数据" })).toBeVisible();
    await wizard.getByRole("button", { name: "取消" }).click();
    await expect(wizard).toHaveCount(0);

    await host.drop([files["book.xlsx"]]);
    await wizard.getByRole("button", { name: "空表 · 没有数据" }).click();
    await expect(wizard.getByRole("alert")).toHaveText("工作表「空表」没有数据行，无法导入。请换一个工作表，或在表格里填好题目后再导入。");
    await expect(wizard.getByRole("button", { name: "下一步" })).toBeDisabled();
    await app.screenshot("import-excel-empty-sheet");
    await wizard.getByRole("button", { name: "上一步" }).click();
    await wizard.getByRole("button", { name: /^选择 · 4 列/ }).click();
    await wizard.getByRole("button", { name: "下一步" }).click();
    await expect(wizard.getByRole("button", { name: "取消" })).toBeEnabled();
    await wizard.getByRole("button", { name: "确认导入" }).click();
    await expect(toast(page, "已加入待导入收件箱（1 题）")).toHaveCount(1);
    await until(() => staged(host).length === 1, "the sheet's candidate");
    // The sample library is a 数学 library: so is the row without a subject column.
    expect(staged(host)[0].subject).toBe("数学");
    expect(staged(host)[0].tex).toContain("%% subject: 数学");
  });
});

describe("import menu and progress", () => {
  test("the menu opens inside the window; a file's last event keeps the stage it reached", async ({ host, launch }) => {
    const app = await workspace(launch);
    const { page } = app;
    await page.getByRole("button", { name: "导入", exact: true }).click();
    const menu = (await page.getByRole("menu").boundingBox())!;
    const width = page.viewportSize()!.width;
    expect(menu.x).toBeGreaterThanOrEqual(0);
    expect(menu.x + menu.width).toBeLessThanOrEqual(width);
    await app.screenshot("import-menu-inside");
    await page.keyboard.press("Escape");

    const nonce = await host.invoke<string>("event_nonce");
    const batch = (status: string, stage: string | null, fileIndex = 0) =>
      host.post("emit", {
        event: "import://batch-progress",
        payload: { __nonce: nonce, batchId: "b1", filePath: "/x/s.pdf", status, stage, fileIndex, totalFiles: 2 },
      });
    await batch("processing", "staging");
    const box = page.getByTestId("batch-progress");
    await expect(box).toContainText("正在写入待审核收件箱…");
    await batch("done", null);
    await expect(box).toHaveText(/^正在处理第 1 \/ 2 个文件正在写入待审核收件箱…已用时/);
    // The last file's end: how the batch went, and no stage at all.
    await batch("processing", "staging", 1);
    await batch("done", null, 1);
    await expect(box).toHaveText(/^2 个文件已处理完已用时/);
  });
});
