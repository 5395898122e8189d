// The handout editor against the real backend: a plan from three basket
// questions, stored and typeset to a real PDF, then saved elsewhere.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test, until, type Call } from "../harness/fixture";
import { openHandout } from "./open";

describe("handout editor", () => {
  test("turns three basket questions into a rendered PDF and saves a copy", { timeout: testLimit(BUDGET.texCompile) }, async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    // The first three questions of the list go into the basket.
    const cards = page.locator(".lr-card[data-qid]");
    await cards.nth(2).waitFor();
    const BASKET = await cards.evaluateAll((els) => els.slice(0, 3).map((e) => e.getAttribute("data-qid")!));
    for (const id of BASKET) await page.locator(`.lr-card[data-qid="${id}"] .lr-card-basket`).click();
    await expect(page.locator(".lr-toolbar .lr-count-badge")).toHaveText("3");

    // From the basket drawer into the composer, and from there to the handout.
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    await page.getByRole("dialog", { name: "组卷篮（3）" }).getByRole("button", { name: "导出组卷" }).click();
    const composer = page.getByRole("dialog", { name: "组卷" });
    await composer.getByRole("button", { name: "制作讲义" }).click();
    const editor = page.getByRole("dialog", { name: "讲义编辑器" });
    await editor.waitFor();
    await expect(editor.getByRole("textbox", { name: "讲义标题" })).toHaveValue("数学讲义");
    const kinds = await editor.locator(".lr-handout-block").evaluateAll((els) => els.map((e) => e.getAttribute("data-kind")));
    expect(kinds).toEqual(["cover", "heading", "knowledgeSummary", "example", "practice"]);
    await expect(editor.getByRole("textbox", { name: "变式题 ID（每行一个）" })).toHaveValue(BASKET[1]);
    await expect(editor.getByRole("textbox", { name: "练习题 ID（每行一个）" })).toHaveValue(BASKET[2]);
    await expect(editor.getByRole("button", { name: "加封面" })).toHaveCount(0);
    await expect(editor.locator(".lr-handout-outline")).toContainText(`例题：${BASKET[0]}（1）`);

    await editor.getByRole("textbox", { name: "副标题（选填）" }).fill("第一讲");
    await editor.getByRole("button", { name: "生成本地 PDF" }).click();
    await expect(editor.getByRole("button", { name: "正在本地编译…" })).toBeDisabled();
    await expect(editor.getByRole("button", { name: "关闭讲义编辑器" })).toBeDisabled();
    const pdf = editor.locator("[data-lr-pdf]");
    await pdf.waitFor({ timeout: BUDGET.texCompile });
    await page.getByText("讲义 PDF 已生成").waitFor();

    const calls = await host.get<Call[]>("calls");
    const compose = calls.find((c) => c.command === "compose_handout")!;
    expect(compose.args).toMatchObject({
      libraryRoot: host.library,
      plan: { documentKind: "handout", title: "数学讲义", subject: "数学", answerDisplay: "appendix" },
    });
    const plan = compose.args.plan as { blocks: unknown[] };
    expect(plan.blocks[0]).toEqual({ kind: "cover", subtitle: "第一讲" });
    expect(plan.blocks.slice(3)).toEqual([
      { kind: "example", qid: BASKET[0], variationQids: [BASKET[1]] },
      { kind: "practice", qids: [BASKET[2]] },
    ]);
    const render = calls.find((c) => c.command === "render_handout_pdf")!;
    const pdfPath = (await pdf.getAttribute("data-lr-pdf"))!;
    expect(readFileSync(pdfPath).subarray(0, 5).toString()).toBe("%PDF-");
    expect(calls.some((c) => c.command === "read_exam_pdf" && c.args.pdfPath === pdfPath)).toBe(true);
    // The exam output's viewer draws its first page.
    await editor.locator("canvas.lr-pdf-canvas[data-drawn]").waitFor({ timeout: 30_000 });
    const inked = await editor
      .locator("canvas.lr-pdf-canvas")
      .evaluate((c: HTMLCanvasElement) => {
        const d = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
        let dark = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] < 128) dark++;
        return dark;
      });
    expect(inked).toBeGreaterThan(100);
    await app.screenshot("handout-editor-1280");

    // A scripted save answer; the copy is the rendered file.
    mkdirSync(join(host.root, "out"));
    const target = join(host.root, "out", "讲义.pdf");
    await host.post("dialog", { command: "plugin:dialog|save", answer: target });
    await editor.getByRole("button", { name: "另存 PDF" }).click();
    await page.getByText("讲义 PDF 已导出").waitFor();
    const save = (await host.get<Call[]>("dialog-calls")).find((c) => c.command === "plugin:dialog|save")!;
    expect(save.args).toMatchObject({ options: { defaultPath: "数学讲义.pdf", filters: [{ name: "PDF", extensions: ["pdf"] }] } });
    await until(() => existsSync(target), "the saved copy");
    expect(readFileSync(target).equals(readFileSync(pdfPath))).toBe(true);
    expect((await host.get<Call[]>("calls")).find((c) => c.command === "copy_handout_pdf")?.args).toEqual({
      libraryRoot: host.library,
      sourcePath: pdfPath,
      destinationPath: target,
    });

    // The stored document id is reused; an edit hides the save until the next render.
    expect(render.args).toEqual({ libraryRoot: host.library, documentId: expect.stringMatching(/^handout-/) });
    await editor.getByRole("textbox", { name: "讲义标题" }).fill("函数复习");
    await expect(editor.getByRole("button", { name: "另存 PDF" })).toHaveCount(0);
    await expect(editor.locator("[data-lr-pdf]")).toHaveCount(0);
  });

  test("edits blocks: a cover goes first, id lists split at commas and lines, a failure shows in the bar", async ({
    host,
    launch,
  }) => {
    const { page } = await launch();
    await page.locator(".lr-card[data-qid]").first().locator(".lr-card-basket").click();
    const editor = await openHandout(page);
    const kinds = () => editor.locator(".lr-handout-block").evaluateAll((els) => els.map((e) => e.getAttribute("data-kind")));
    expect(await kinds()).toEqual(["cover", "heading", "knowledgeSummary", "example"]);
    await editor.locator(".lr-handout-block").first().getByRole("button", { name: "删除此块" }).click();
    await editor.locator(".lr-handout-block").last().getByRole("button", { name: "删除此块" }).click();
    await editor.getByRole("button", { name: "加练习" }).click();
    await editor.getByRole("textbox", { name: "练习题 ID（每行一个）" }).fill("math-func-001, math-func-002\nmath-func-004");
    await expect(editor.locator(".lr-handout-outline")).toContainText("练习：3");
    await editor.getByRole("button", { name: "加分页" }).click();
    await editor.getByRole("button", { name: "加封面" }).click();
    expect(await kinds()).toEqual(["cover", "heading", "knowledgeSummary", "practice", "pageBreak"]);
    await expect(editor.getByRole("button", { name: "加封面" })).toHaveCount(0);
    await expect(editor.locator(".lr-handout-break")).toHaveCount(1);

    await host.post("fail", { command: "compose_handout", error: { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "磁盘已满" } });
    await editor.getByRole("button", { name: "生成本地 PDF" }).click();
    await expect(editor.getByRole("alert")).toHaveText("讲义操作失败：磁盘已满");
    await editor.getByRole("button", { name: "关闭讲义编辑器" }).click();
    await expect(editor).toHaveCount(0);
    await expect(page.getByRole("dialog", { name: "组卷" })).toHaveCount(1);
  });

  test("a long compile shows its elapsed seconds, as the exam's does", { timeout: testLimit(BUDGET.texCompile) }, async ({ host, launch }) => {
    const app = await launch({ storage: { "lr-basket-by-library": JSON.stringify({ [host.library]: ["math-func-003", "math-seq-001"] }) } });
    const { page } = app;
    // The render is held back here for as long as a slow machine takes.
    let release = () => {};
    await page.route("**/__lorvix/invoke", async (route) => {
      if (decodeURIComponent(route.request().headers()["lorvix-command"] ?? "") === "render_handout_pdf")
        await new Promise<void>((ok) => (release = ok));
      await route.continue();
    });
    await page.locator(".lr-card[data-qid]").first().waitFor();
    const editor = await openHandout(page);
    await editor.getByRole("button", { name: "生成本地 PDF" }).click();
    const progress = editor.getByRole("status");
    await until(async () => /已用 [1-9]\d* 秒/.test((await progress.textContent().catch(() => "")) ?? ""), "one second counted", 10_000);
    release();
    await editor.locator("[data-lr-pdf]").waitFor({ timeout: BUDGET.texCompile });
    await expect(editor.getByRole("status")).toHaveCount(0);
  });
});
