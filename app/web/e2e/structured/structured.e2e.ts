// The new-question dialog with its structured editor, the whiteboard, and
// the card view, on a copy of the sample library.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import type { Locator, Page } from "playwright-core";
import { openNewQuestion, WITH_CREATE } from "../harness/editor";
import { expect, test, until, type Call } from "../harness/fixture";


// The source editor's text, and a text typed over it.
const sourceOf = (dialog: Locator) => dialog.getByLabel("LaTeX 源码", { exact: true }).evaluate((el) => (el as HTMLElement).innerText);
async function typeSource(page: Page, dialog: Locator, text: string) {
  await dialog.getByLabel("LaTeX 源码", { exact: true }).click();
  await page.keyboard.press("Control+a");
  await page.keyboard.insertText(text);
}

describe("new-question dialog and structured editor", () => {
  test("writes a choice question from the form and stores it", async ({ host, launch }) => {
    const app = await launch({
      storage: { ...WITH_CREATE, "lr-admin-config": JSON.stringify({ questionTypes: [{ name: "单选题" }, { name: "简答题" }], presetSubjects: [] }) },
    });
    const { page } = app;
    // The configuration's types in the toolbar.
    const typeSelect = page.getByRole("combobox", { name: "题型" });
    await typeSelect.waitFor();
    expect(await typeSelect.locator("option").allTextContents()).toEqual(["全部", "单选题", "简答题"]);

    const dialog = await openNewQuestion(page);
    const save = dialog.getByRole("button", { name: "保存并入库" });
    // A blank stem cannot be saved.
    await until(() => save.isDisabled(), "a disabled save");
    await dialog.getByLabel("题干", { exact: true }).fill("函数 $y=x^2$ 的图像关于哪条直线对称？");
    await dialog.getByLabel("选项 A 内容").fill("$x$ 轴");
    await dialog.getByLabel("选项 B 内容").fill("$y$ 轴");
    await dialog.getByRole("button", { name: "添加选项" }).click();
    await dialog.getByLabel("选项 C 内容").fill("原点");
    await dialog.getByRole("radio", { name: "正确 B" }).check();
    // A single-choice mark moves.
    expect(await dialog.getByRole("radio", { name: "正确 A" }).isChecked()).toBe(false);
    await dialog.getByRole("button", { name: "+ 添加一份解析" }).click();
    await dialog.getByLabel("默认解析", { exact: true }).fill("王 老师");
    await dialog.getByRole("alert").filter({ hasText: "解析标签不能包含空格或换行" }).waitFor();
    expect(await save.isDisabled()).toBe(true);
    await dialog.getByLabel("默认解析", { exact: true }).fill("王老师");
    await dialog.getByLabel("解析内容", { exact: true }).fill("偶函数的图像关于 $y$ 轴对称。");
    // A META edit in the form meanwhile stays.
    await dialog.getByRole("textbox", { name: "章节" }).fill("函数/二次函数");
    // The configuration's types are the dialog's suggestions.
    expect(await dialog.locator("datalist option").evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value))).toEqual(["单选题", "简答题"]);
    await app.screenshot("structured-editor");

    // The text the form wrote.
    await dialog.getByRole("checkbox", { name: "高级：编辑 LaTeX 源码" }).check();
    expect(await sourceOf(dialog)).toContain("%% answer: [B]\n");
    await dialog.getByRole("checkbox", { name: "高级：编辑 LaTeX 源码" }).uncheck();

    // Saving stages the text and approves it at once: the dialog closes on the new question.
    await save.click();
    await expect(dialog).toHaveCount(0);
    const calls = await host.get<Call[]>("calls");
    const staged = calls.filter((c) => c.command === "import_stage_text");
    expect(staged).toHaveLength(1);
    expect(staged[0].args).toMatchObject({ libPath: host.library, fileName: "new-question.tex", intent: "manual_save" });
    const content = staged[0].args.content as string;
    expect(content).toContain("%% answer: [B]\n");
    expect(content).toContain("%% chapter: 函数/二次函数\n");
    expect(content).toContain("\\begin{choices}\n\\item $x$ 轴\n\\item* $y$ 轴\n\\item 原点\n\\end{choices}");
    expect(content).toContain("\\iffalse %%ANALYSIS:text:王老师\n偶函数的图像关于 $y$ 轴对称。\n\\fi");
    const approved = calls.find((c) => c.command === "import_approve");
    expect(approved?.args).toMatchObject({ libPath: host.library, reassignId: false });
    // Nothing is left waiting in the staging folder.
    expect(await host.invoke<unknown[]>("import_list_pending", { libPath: host.library })).toEqual([]);
    await app.screenshot("new-question-stored");
    expect(app.errors).toEqual([]);
  });

  test("edits a sample question structurally; the text saved is read back from disk", async ({ host, launch }) => {
    const file = join(host.library, "items", "math-prob-001.q", "source.lrq");
    const original = readFileSync(file, "utf8");
    const app = await launch({ storage: WITH_CREATE });
    const dialog = await openNewQuestion(app.page);
    const toggle = dialog.getByRole("checkbox", { name: "高级：编辑 LaTeX 源码" });
    await toggle.check();
    await typeSource(app.page, dialog, original);
    await toggle.uncheck();
    const stem = dialog.getByLabel("题干", { exact: true });
    await until(async () => (await stem.count()) === 1 && (await stem.inputValue()).startsWith("从 $1,2,3,4,5$ 中任取两个不同的数"), "the sample's stem");
    await dialog.getByRole("radio", { name: "正确 C" }).check();
    await dialog.getByLabel("选项 D 内容").fill("$\\dfrac{9}{10}$");
    // The text the form wrote, as the dialog hands it to staging.
    await dialog.getByRole("button", { name: "保存并入库" }).click();
    // Its id is taken already, so the approval refuses it after staging.
    await dialog.getByRole("alert").waitFor();
    const edited = (await host.get<Call[]>("calls")).find((c) => c.command === "import_stage_text")!.args.content as string;

    await host.invoke("save_question", { libPath: host.library, id: "math-prob-001", content: edited });
    const saved = readFileSync(file, "utf8");
    expect(saved).toBe(edited);
    expect(saved).toContain("%% answer: [C]\n");
    expect(saved).toContain("\\item* $\\dfrac{3}{5}$\n\\item $\\dfrac{9}{10}$\n\\end{choices}");
    // What the form does not edit is as it was.
    for (const line of ["%% ci95: [0.62, 0.74]", "%% last_assessed: 2026-06-18", "%% chapter: 概率与统计", "概率为 $\\dfrac{2}{5}$。"])
      expect(saved).toContain(line);
    expect(app.errors).toEqual([]);
  });

  test("edits the sub-questions of a material question", async ({ launch }) => {
    const app = await launch({ storage: WITH_CREATE });
    const dialog = await openNewQuestion(app.page);
    const toggle = dialog.getByRole("checkbox", { name: "高级：编辑 LaTeX 源码" });
    await toggle.check();
    await typeSource(
      app.page,
      dialog,
      "%%LORVIX-META v=0.1\n%% type: 材料题\n%% subject: 语文\n%%END-META\n\n\\begin{question}\n阅读下文。\n" +
        "\\begin{problem}\n第一问\\paren[\\true]\n\\end{problem}\n材料甲\n" +
        "\\begin{problem}\n第二问\n\\begin{solution}\n答二\n\\end{solution}\n\\end{problem}\n材料乙\n" +
        "\\begin{problem}\n第三问\\fillin[丙]\n\\end{problem}\n\\end{question}\n",
    );
    await toggle.uncheck();
    const problems = dialog.getByRole("region", { name: "材料题小问" });
    await problems.getByRole("region", { name: "小问 3" }).waitFor();
    await problems.getByRole("button", { name: "删除小问 2" }).click();
    await expect(problems.getByLabel("小问 1 后的补充材料")).toHaveCount(1);
    expect(await problems.getByLabel("小问 1 后的补充材料").inputValue()).toBe("材料甲\n材料乙");
    await problems.getByLabel("小问填空 1 答案").fill("丁");
    await problems.getByRole("button", { name: "添加选择小问" }).click();
    await problems.getByLabel("小问 3 选项 B 内容").fill("乙项");
    await problems.getByRole("checkbox", { name: "小问 3 选项 B 正确" }).check();
    await app.screenshot("structured-material");
    await toggle.check();
    const text = await sourceOf(dialog);
    expect(text).toContain("\\end{problem}\n材料甲\n材料乙\n\\begin{problem}\n第三问\\fillin[丁]\n\\end{problem}");
    expect(text).toContain("\\begin{choices}\n\\item*\n\\item* 乙项\n\\end{choices}");
    expect(text).not.toContain("第二问");
    expect(app.errors).toEqual([]);
  });

  test("keeps source mode for two questions and names the reason", async ({ launch }) => {
    const app = await launch({ storage: WITH_CREATE });
    const dialog = await openNewQuestion(app.page);
    await dialog.getByRole("checkbox", { name: "高级：编辑 LaTeX 源码" }).check();
    const two = "\\begin{question}\n甲\\paren[\\true]\n\\end{question}\n\\begin{question}\n乙\\paren[\\false]\n\\end{question}\n";
    await typeSource(app.page, dialog, two);
    await dialog.getByRole("status").filter({ hasText: "正文必须恰好包含一个 question 环境" }).waitFor();
    expect(await dialog.getByRole("checkbox", { name: "高级：编辑 LaTeX 源码" }).isDisabled()).toBe(true);
  });
});

describe("whiteboard", () => {
  test("draws, undoes, redoes and zooms over a question", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    await page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" }).fill("任取两个");
    const card = page.locator('.lr-card[data-qid="math-prob-001"]');
    await until(async () => (await page.locator(".lr-card[data-qid]").count()) === 1 && (await card.count()) === 1, "the one card");
    await card.click({ button: "right" });
    await page.getByRole("menuitem", { name: "打开白板讲解" }).click();
    const board = page.getByRole("dialog", { name: "白板讲解" });
    await board.waitFor();
    await expect(board.getByLabel("题面摘要")).toContainText("从 $1,2,3,4,5$ 中任取两个不同的数");
    await until(async () => (await board.locator(".katex").count()) > 0, "the typeset backdrop");

    const area = (await board.getByRole("application", { name: "画板" }).boundingBox())!;
    const drag = async (x0: number, y0: number, x1: number, y1: number) => {
      await page.mouse.move(area.x + x0, area.y + y0);
      await page.mouse.down();
      for (let i = 1; i <= 5; i++) await page.mouse.move(area.x + x0 + ((x1 - x0) * i) / 5, area.y + y0 + ((y1 - y0) * i) / 5);
      await page.mouse.up();
    };
    const ink = board.locator("svg [data-element]");
    await drag(100, 120, 300, 160);
    await drag(100, 200, 320, 210);
    await board.getByRole("radio", { name: "颜色 #dc2626" }).click();
    await drag(400, 100, 420, 260);
    await expect(ink).toHaveCount(3);
    // A click without movement draws nothing.
    await page.mouse.click(area.x + 600, area.y + 300);
    await expect(ink).toHaveCount(3);

    await page.keyboard.press("Control+z");
    await expect(ink).toHaveCount(2);
    await page.keyboard.press("Control+Shift+z");
    await expect(ink).toHaveCount(3);
    expect(await ink.nth(2).getAttribute("stroke")).toBe("#dc2626");
    await page.keyboard.press("Control+z");
    await board.getByRole("button", { name: "矩形" }).click();
    await drag(500, 120, 700, 220);
    await expect(board.locator("svg [data-element=rect]")).toHaveCount(1);
    // The new shape ended the redo list.
    expect(await board.getByRole("button", { name: "重做" }).isDisabled()).toBe(true);

    await board.getByRole("button", { name: "文字" }).click();
    await page.mouse.click(area.x + 520, area.y + 260);
    await board.getByRole("textbox", { name: "输入讲解文字，Enter 确认，Esc 取消" }).fill("同奇或同偶");
    await page.keyboard.press("Enter");
    await expect(board.locator("svg [data-element=text]")).toHaveText("同奇或同偶");
    await app.screenshot("whiteboard");

    // Ctrl and the wheel zoom in.
    await page.mouse.move(area.x + 300, area.y + 200);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -300);
    await page.keyboard.up("Control");
    await until(async () => (await board.getByText(/^\d+%$/).textContent()) !== "100%", "a zoomed board");

    await page.keyboard.press("Escape");
    await expect(board).toHaveCount(0);
    expect(app.errors).toEqual([]);
  });
});

describe("card view", () => {
  test("shows every card's text without cutting it off", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    await page.getByRole("radio", { name: "网格" }).click();
    await page.locator('.lr-list-scroller[data-view="card"] .lr-card[data-qid]').first().waitFor();
    await until(async () => (await page.locator(".lr-card-pending").count()) === 0, "the records");
    await until(async () => (await page.locator(".lr-q-img-placeholder").count()) === 0, "the pictures");
    await app.screenshot("card-view-1280");
    const clipped = await page.locator(".lr-card[data-qid]").evaluateAll((cards) =>
      cards.filter((c) => c.scrollHeight > c.clientHeight + 1).map((c) => c.getAttribute("data-qid")),
    );
    expect(clipped).toEqual([]);
    // Cards of one row line up.
    const heights = await page.locator(".lr-list-row").first().locator(".lr-card").evaluateAll((cs) => cs.map((c) => c.getBoundingClientRect().height));
    expect(new Set(heights).size).toBe(1);

    // The type selector narrows the list.
    await page.getByRole("combobox", { name: "题型" }).selectOption("判断题");
    await until(async () => {
      const badges = await page.locator(".lr-card[data-qid] .lr-card-head .lr-qbadge").allTextContents();
      return badges.length > 0 && badges.every((b) => b === "判断题" || !/题$/.test(b));
    }, "only judge questions");
  });
});
