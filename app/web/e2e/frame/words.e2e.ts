// The words a teacher reads, where they read them: the detail pane, the empty
// inbox and the settings tabs say what a teacher can do, in the teacher's
// words, with no command, file or code names; the settings tabs keep their
// column still whatever the tab. The META form's labels and examples, the
// handout editor, the basket's pack, the snapshot's result and where a toast
// is drawn.
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { openHandout } from "../handout/open";
import { openEditor } from "../harness/editor";
import { expect, test } from "../harness/fixture";
import { openSettings } from "../settings/open";

// Words of the program's inside, never of the teacher's screens.
const INSIDE = /META|draft|normal|\bfalse\b|\btrue\b|ingest_media|\.mediaref|lib\.db|\bscan\b|reload|TopBar|HTTP 端点|E-[A-Z]+-|SEMANTIC_|embedding/;

describe("words", () => {
  test("the detail pane names the answer and the status as a teacher says them", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    const search = page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" });
    // [B] of a choice question; false of a judgement; no status written: a draft.
    for (const [qid, answer] of [
      ["chn-word-001", "B"],
      ["chn-idiom-001", "错"],
    ]) {
      await search.fill(qid);
      await page.locator(`.lr-card[data-qid="${qid}"]`).click();
      const detail = page.locator(`.lr-detail[data-qid="${qid}"]`);
      await expect(detail.locator(".lr-detail-row", { hasText: "标注答案" })).toContainText(answer);
      await expect(detail.locator(".lr-detail-row", { hasText: "状态" })).toContainText("草稿");
      const text = await detail.innerText();
      expect(text.replace(qid, ""), qid).not.toMatch(INSIDE);
    }
    await app.screenshot("detail-words");
  });

  test("the empty inbox says where the import is", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    const inbox = page.locator(".lr-inbox");
    await expect(inbox).toContainText("收件箱空空如也");
    await expect(inbox).toContainText("「导入」");
    expect(await inbox.innerText()).not.toMatch(INSIDE);
  });

  test("the settings tabs keep their column still and speak to a teacher on Linux", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    expect(await page.evaluate(() => navigator.userAgent)).toMatch(/Linux/);
    const dialog = await openSettings(page);
    const tabs = await dialog.getByRole("tab").all();
    const first = dialog.getByRole("tab").first();
    const place = (await first.boundingBox())!;
    const heights = new Set<number>();
    for (const tab of tabs) {
      const name = await tab.innerText();
      await tab.click();
      // A click on the next tab lands on it: the column has not moved under the pointer.
      const now = (await first.boundingBox())!;
      expect([now.x, now.y], name).toEqual([place.x, place.y]);
      heights.add(Math.round((await dialog.boundingBox())!.height));
    }
    expect(heights.size).toBe(1);
    for (const [name, words] of [
      ["右键菜单", /右键/],
      ["媒体", /扫描完整性/],
      ["高级", /重建索引/],
      ["关于", /桌面版/],
    ] as const) {
      await dialog.getByRole("tab", { name, exact: true }).click();
      const panel = dialog.getByRole("tabpanel");
      await expect(panel, name).toContainText(words);
      const text = await panel.innerText();
      expect(text, name).not.toMatch(INSIDE);
      expect(text, name).not.toMatch(/Windows|macOS|局域网/);
    }
    await dialog.getByRole("tab", { name: "媒体", exact: true }).click();
    await app.screenshot("settings-media-words");
  });

  test("the META form labels its fields in words and marks its examples as examples", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    // A question with neither a source nor a year.
    const editor = await openEditor(page, "math-prob-001");
    const form = editor.getByRole("group", { name: "META 表单" });
    const labels = await form.locator("label").allTextContents();
    expect(labels).toContain("实证难度");
    expect(labels).toContain("答案来源名称");
    for (const label of labels) expect(label).not.toMatch(/[a-z]_[a-z]|p_value|\bid\b/);
    // Empty fields show an example that says it is one, not a value.
    for (const [label, example] of [
      ["来源", "例：2024 北京卷"],
      ["年份", "例：2024"],
    ]) {
      const field = form.getByLabel(label, { exact: true });
      await expect(field).toHaveValue("");
      await expect(field).toHaveAttribute("placeholder", example);
    }
    const examples = await form.locator("input").evaluateAll((els) => (els as HTMLInputElement[]).map((e) => e.placeholder));
    for (const example of examples) expect(example).toMatch(/^例：/);
    await app.screenshot("words-meta-form");
  });

  test("the handout editor does not announce what is missing", async ({ launch }) => {
    const { page } = await launch();
    await page.locator(".lr-card[data-qid]").first().locator(".lr-card-basket").click();
    const editor = await openHandout(page);
    await expect(editor.getByRole("button", { name: "生成本地 PDF" })).toBeVisible();
    expect(await editor.innerText()).not.toMatch(/Beamer|尚未实现/);
  });

  test("the basket's pack is named after its library and contents; its toast keeps off the toolbar", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    const cards = page.locator(".lr-card[data-qid]");
    await cards.first().waitFor();
    for (const i of [0, 1]) await cards.nth(i).locator(".lr-card-basket").click();
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    const pack = join(host.root, "picked.lrpack");
    await host.post("dialog", { command: "plugin:dialog|save", answer: pack });
    await page.getByRole("dialog", { name: /^组卷篮/ }).getByRole("button", { name: "导出选中" }).click();
    const done = page.locator(".lr-toast", { hasText: "已导出 2 题" });
    await expect(done).toBeVisible();
    const save = (await host.get<{ command: string; args: { options: { defaultPath: string } } }[]>("dialog-calls")).find(
      (c) => c.command === "plugin:dialog|save",
    );
    expect(save?.args.options.defaultPath).toBe("示例题库（组卷篮 2 题）.lrpack");
    const toolbar = (await page.locator("header.lr-toolbar").boundingBox())!;
    const toast = (await done.boundingBox())!;
    expect(toast.y).toBeGreaterThanOrEqual(toolbar.y + toolbar.height);
    await app.screenshot("words-toast-below-toolbar");
  });

  test("the snapshot says when it was taken, not its file's name", async ({ host, launch }) => {
    const { page } = await launch();
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "设置" });
    await dialog.getByRole("tab", { name: "高级" }).click();
    await dialog.getByRole("button", { name: "立即快照" }).click();
    const said = dialog.getByText(/^已保存本题库的快照/);
    await expect(said).toBeVisible();
    // The newest: opening a library whose last snapshot is old takes one too.
    const file = readdirSync(join(host.library, ".index", "snapshot"))
      .filter((f) => /^\d{20}\.tar\.gz$/.test(f))
      .sort()
      .at(-1)!;
    const taken = new Date(Number(file.slice(0, 20)) * 1000);
    const text = (await said.textContent())!;
    expect(text).not.toContain(".tar.gz");
    expect(text).toContain(String(taken.getFullYear()));
    expect(text).toContain(`:${String(taken.getMinutes()).padStart(2, "0")}`);
  });
});
