// The exam basket and composer on a copy of the sample library, against the
// real exam commands and renderer: grouping, autosave, the live preview,
// the PDF export and viewer, the saved files and the template dialog.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { expect, test, until } from "../harness/fixture";

// Questions whose text the live preview's converter takes in.
const BASKET = ["chn-idiom-001", "math-seq-001", "phy-mech-003", "math-seq-002", "phy-elec-003", "phy-energy-002"];
const RENDER_MS = 150_000;

function pdfPages(path: string): number {
  const info = execFileSync("pdfinfo", [path], { encoding: "utf8" });
  return Number(/^Pages:\s+(\d+)/m.exec(info)?.[1]);
}

describe("exam composer", () => {
  test("from the basket to a saved PDF, with autosave, live preview and the viewer", { timeout: 420_000 }, async ({ host, launch }) => {
    const app = await launch({
      width: 1440,
      height: 900,
      storage: { "lr-basket-by-library": JSON.stringify({ [host.library]: BASKET }) },
    });
    const { page } = app;
    // The TeX route, so that there is TeX to edit and export.
    await host.invoke("render_settings_set", { engine: "xelatex" });
    await page.locator(".lr-card[data-qid]").first().waitFor();

    // The drawer lists the basket by type.
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    const drawer = page.getByRole("dialog", { name: "组卷篮（6）" });
    await until(async () => (await drawer.locator(".lr-basket-entry").count()) === 6, "six basket entries");
    await until(async () => (await drawer.locator(".lr-basket-group-head").count()) >= 3, "the types");
    await app.screenshot("composer-basket");
    await drawer.getByRole("button", { name: "导出组卷" }).click();

    // The composer groups by kind, 5 points each.
    const composer = page.getByRole("dialog", { name: "组卷" });
    await composer.waitFor();
    const titles = composer.locator(".lr-group-title");
    await until(async () => (await titles.count()) === 3, "three groups");
    expect(await titles.evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value))).toEqual([
      "一、判断题",
      "二、填空题",
      "三、解答题",
    ]);
    expect(await composer.locator(".lr-group").evaluateAll((gs) => gs.map((g) => [...g.querySelectorAll("[data-qid]")].map((i) => (i as HTMLElement).dataset.qid)))).toEqual([
      ["chn-idiom-001", "phy-elec-003"],
      ["math-seq-001", "phy-mech-003"],
      ["math-seq-002", "phy-energy-002"],
    ]);
    await expect(composer.getByLabel("总分", { exact: true })).toHaveText("30");
    await expect(composer.locator(".lr-page-estimate")).toContainText("页");

    // Autosave writes a draft once there is a name.
    await composer.getByLabel("试卷名称").fill("期中测验");
    const drafts = () => host.invoke<{ examId: string; name: string; itemCount: number }[]>("list_exam_drafts", { libraryRoot: host.library });
    const draft = await until(async () => (await drafts()).find((d) => d.name === "期中测验"), "the autosaved draft");
    expect(draft.itemCount).toBe(6);
    await expect(composer.locator(".lr-save-status")).toHaveText("已保存");

    // The live preview shows the pages as images.
    const previewImage = composer.locator("img.lr-preview-page").first();
    await until(
      () => previewImage.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0).catch(() => false),
      "a live preview page",
      60_000,
    );
    expect(await composer.locator(".lr-preview-stats").textContent()).toMatch(/\d+ 页 · \d+ ms · 缓存命中 \d+ 页/);

    // 导出 PDF: a real PDF whose pages the viewer counts as pdfinfo does.
    await composer.getByRole("button", { name: "导出 PDF" }).click();
    await expect(composer.getByRole("button", { name: "生成中…" })).toHaveCount(1);
    const label = composer.locator(".lr-pdf-page-label");
    await until(async () => /第 1 \/ \d+ 页/.test((await label.textContent()) ?? ""), "the PDF viewer", RENDER_MS);
    await until(async () => (await composer.locator("canvas.lr-pdf-canvas[data-drawn]").count()) === 1, "the first page drawn", 30_000);
    const pdfPath = (await composer.getByLabel("完整 PDF 路径").textContent())!.trim();
    const shown = Number(/第 1 \/ (\d+) 页/.exec((await label.textContent())!)![1]);
    expect(shown).toBe(pdfPages(pdfPath));
    // The Chinese fonts loaded too (they need the registry's Unicode map).
    expect(app.console.filter((m) => m.text.includes("font loading"))).toEqual([]);
    const drawn = await composer
      .locator("canvas.lr-pdf-canvas")
      .evaluate((c: HTMLCanvasElement) => {
        const d = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
        let dark = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] < 128 && d[i + 3] > 0) dark++;
        return { w: c.width, dark };
      });
    expect(drawn.w).toBeGreaterThan(300);
    expect(drawn.dark).toBeGreaterThan(500);
    await composer.locator(".lr-pdf-preview").evaluate((el) => el.scrollIntoView({ block: "start" }));
    await app.screenshot("composer-pdf-preview");
    await composer.locator(".lr-canvas").evaluate((el) => el.scrollIntoView({ block: "start" }));
    await app.screenshot("composer-editing");

    // The saves, answered by the scripted dialog.
    const out = join(host.root, "out");
    mkdirSync(out);
    for (const [button, file] of [
      ["保存 PDF", "paper.pdf"],
      ["导出 LaTeX", "paper.tex"],
      ["导出试卷包", "paper.zip"],
    ] as const) {
      await host.post("dialog", { command: "plugin:dialog|save", answer: join(out, file) });
      await composer.getByRole("button", { name: button }).click();
      await until(() => existsSync(join(out, file)) && statSync(join(out, file)).size > 0, `${file} written`).catch(async (e) => {
        throw new Error(`${e}: ${await composer.locator(".lr-error-bar").textContent().catch(() => "")}`);
      });
    }
    expect(pdfPages(join(out, "paper.pdf"))).toBe(shown);
    await expect(page.getByText("试卷包已保存（")).toHaveCount(1);
    const saves = (await host.get<{ command: string; args: { options: { defaultPath: string } } }[]>("dialog-calls")).filter(
      (c) => c.command === "plugin:dialog|save",
    );
    expect(saves.map((c) => c.args.options.defaultPath)).toEqual(["期中测验.pdf", "期中测验.tex", "期中测验.zip"]);

    // A changed score outdates the PDF until the next export.
    const savePdf = composer.getByRole("button", { name: "保存 PDF" });
    const score = composer.getByLabel("该题分值").first();
    await score.fill("8");
    await expect(composer.getByText("试卷内容或模板已修改，请重新生成 PDF 后再另存。")).toHaveCount(1);
    expect(await savePdf.isDisabled()).toBe(true);
    await expect(composer.getByLabel("总分", { exact: true })).toHaveText("33");
    await composer.getByRole("button", { name: "导出 PDF" }).click();
    await until(async () => !(await savePdf.isDisabled()), "the PDF made again", RENDER_MS);
    await expect(composer.getByText("试卷内容或模板已修改，请重新生成 PDF 后再另存。")).toHaveCount(0);

    // The viewer's own worker loaded under the page's policy without a violation.
    expect(await host.get<unknown[]>("csp-reports")).toEqual([]);
    expect(app.errors).toEqual([]);

    // After a reload the draft is among the other drafts.
    await page.reload();
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    await page.getByRole("button", { name: "导出组卷" }).click();
    await composer.waitFor();
    await expect(composer.getByText(/^其他草稿\(\d+\)$/)).toHaveCount(1);
    await expect(composer.locator(`[data-exam-id="${draft.examId}"]`)).toContainText("期中测验");

    // An archive opens as a copy: its next save is a new draft under a new id.
    const archives = await host.invoke<{ examId: string; name: string }[]>("list_exam_archives", { libraryRoot: host.library });
    expect(archives.length).toBe(2);
    await composer.locator(`[data-exam-id="${archives[0].examId}"]`).click();
    const name = composer.getByLabel("试卷名称");
    await until(async () => (await name.inputValue()) === "期中测验", "the archived plan");
    await name.fill("期中测验 副本");
    const copy = await until(async () => (await drafts()).find((d) => d.name === "期中测验 副本"), "the copy saved as a draft");
    expect(copy.examId).not.toBe(draft.examId);
    expect(archives.map((a) => a.examId)).not.toContain(copy.examId);
  });

  test("templates: an invalid id is refused, a new one is saved and applied", { timeout: 120_000 }, async ({ host, launch }) => {
    const app = await launch({ storage: { "lr-basket-by-library": JSON.stringify({ [host.library]: BASKET.slice(0, 2) }) } });
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    await page.getByRole("button", { name: "导出组卷" }).click();
    const composer = page.getByRole("dialog", { name: "组卷" });
    await composer.getByRole("button", { name: "新建模板" }).click();
    const dialog = page.getByRole("dialog", { name: "新建排版模板" });
    const save = dialog.getByRole("button", { name: "保存模板" });
    const id = dialog.getByLabel("模板 ID");
    for (const bad of ["CON", "-x", "con"]) {
      await id.fill(bad);
      await expect(dialog.getByRole("alert")).toHaveText(
        "模板 ID 请使用 1–64 个小写字母、数字、下划线或连字符，首字符须为字母、数字或下划线，并避开 Windows 保留名（con/prn/aux/nul/com1–9/lpt1–9）。",
      );
      expect(await save.isDisabled()).toBe(true);
    }
    await id.fill("my_tpl");
    await dialog.getByLabel("模板名称").fill("我的模板");
    await dialog.getByLabel("使用场景").selectOption("workbook");
    await dialog.getByLabel("显示装订线").check();
    await app.screenshot("composer-template-dialog");
    await save.click();
    await expect(page.getByText("模板已保存")).toHaveCount(1);
    const list = await host.invoke<{ id: string; source: string }[]>("list_exam_templates", { libraryRoot: host.library });
    expect(list.find((t) => t.id === "my_tpl")?.source).toBe("user");
    // Applied: chosen in the select, its variant and title style in the plan.
    const select = composer.getByLabel("排版模板", { exact: true });
    await until(async () => (await select.inputValue()) === "my_tpl", "the new template chosen");
    await expect(composer.getByRole("radio", { name: "学生版" })).toHaveAttribute("aria-checked", "true");
    await until(async () => (await composer.locator(".lr-canvas select").inputValue()) === "compact", "its title style");

    // Creating the same id again is refused before it is sent.
    await composer.getByRole("button", { name: "新建模板" }).click();
    await dialog.getByLabel("模板 ID").fill("my_tpl");
    await expect(dialog.getByRole("alert")).toHaveText("此模板 ID 已存在，请使用其他 ID 或编辑已有模板。");
  });

  test("groups renumber when one goes; an empty group is named as what keeps the preview back", async ({ host, launch }) => {
    const app = await launch({ storage: { "lr-basket-by-library": JSON.stringify({ [host.library]: BASKET }) } });
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    await page.getByRole("dialog", { name: "组卷篮（6）" }).getByRole("button", { name: "导出组卷" }).click();
    const composer = page.getByRole("dialog", { name: "组卷" });
    const titles = composer.locator(".lr-group-title");
    await until(async () => (await titles.count()) === 3, "three groups");
    // A title the teacher wrote keeps its words.
    await titles.nth(2).fill("三、压轴解答");
    await composer.locator(".lr-group").first().getByRole("button", { name: "删除大题" }).click();
    await until(async () => (await titles.count()) === 2, "two groups");
    expect(await titles.evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value))).toEqual(["一、填空题", "二、压轴解答"]);

    await composer.getByLabel("试卷名称").fill("单元卷");
    await composer.getByRole("button", { name: "加大题" }).click();
    await expect(titles.nth(2)).toHaveValue("三、新分组");
    await expect(composer.locator(".lr-live-preview")).toContainText("「三、新分组」还没有题目");
    await expect(composer.locator(".lr-live-preview")).not.toContainText("填写卷名并添加题目后");
  });
});
