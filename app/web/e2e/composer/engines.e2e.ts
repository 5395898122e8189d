// Which engine typesets the paper, as the composer tells it on the real
// renderer: a question in TeX the live preview cannot set is said to print
// in the exported PDF, which TeX then makes, and the export's done line
// names the engine that made the PDF.
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test, until } from "../harness/fixture";

// The first the preview's converter takes; the second uses \triangle and \quad.
const BASKET = ["math-seq-001", "math-geo-001"];

describe("composer engines", () => {
  test("TeX the live preview cannot set still prints, and the done line names the engine", { timeout: testLimit(BUDGET.typstHelperStart, BUDGET.texCompile, BUDGET.typstHelperStart) }, async ({ host, launch }) => {
    await host.invoke("render_settings_set", { engine: "typst" });
    const app = await launch({ width: 1440, height: 900, storage: { "lr-basket-by-library": JSON.stringify({ [host.library]: BASKET }) } });
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    await page.getByRole("dialog", { name: "组卷篮（2）" }).getByRole("button", { name: "导出组卷" }).click();
    const composer = page.getByRole("dialog", { name: "组卷" });
    await until(async () => (await composer.locator(".lr-group-item").count()) === 2, "both questions in groups");
    await composer.getByLabel("试卷名称").fill("三角形练习");

    // The preview says what it cannot show and that the PDF will still print it.
    const texOnly = composer.locator(".lr-preview-tex-only");
    await expect(texOnly).toHaveText(
      "实时预览无法显示这份试卷：题目 math-geo-001 无法转换为 Typst：不支持的正文宏：triangle。导出 PDF 时将用 TeX（XeLaTeX）排版。",
      { timeout: BUDGET.typstHelperStart },
    );
    await expect(composer.locator(".lr-live-preview .lr-error-text")).toHaveCount(0);
    await texOnly.scrollIntoViewIfNeeded();
    await app.screenshot("composer-preview-tex-only");

    // Typst declines the paper; TeX makes it, and the done line says so.
    const done = composer.locator(".lr-export-done");
    await composer.getByRole("button", { name: "导出 PDF" }).click();
    await expect(done).toHaveText("PDF 已生成，由 XeLaTeX 排版。", { timeout: BUDGET.texCompile });
    await done.scrollIntoViewIfNeeded();
    await app.screenshot("composer-done-xelatex");

    // Without that question the preview shows the paper and Typst makes the PDF.
    await composer.locator(".lr-group", { has: page.locator('[data-qid="math-geo-001"]') }).getByRole("button", { name: "删除大题" }).click();
    await until(async () => (await composer.locator(".lr-group-item").count()) === 1, "one question left");
    const previewImage = composer.locator("img.lr-preview-page").first();
    await until(
      () => previewImage.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0).catch(() => false),
      "a live preview page",
      BUDGET.typstHelperStart,
    );
    await expect(texOnly).toHaveCount(0);
    await composer.getByRole("button", { name: "导出 PDF" }).click();
    await expect(done).toHaveText("PDF 已生成，由 Typst 排版。", { timeout: BUDGET.typstHelperStart });
    await done.scrollIntoViewIfNeeded();
    await app.screenshot("composer-done-typst");
    expect(app.errors).toEqual([]);
  });
});
