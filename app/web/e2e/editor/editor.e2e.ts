// The question editor, the folders and the sync-conflict and recovery
// screens on a copy of the sample library, read back from disk.
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { describe } from "vitest";
import { expect, test, until } from "../harness/fixture";
import { openEditor } from "../harness/editor";
import { SAMPLE_LIBRARY, TEST_PLUGINS, type TestHost } from "../harness/host";

const QID = "chn-word-001";
const questionFile = (host: TestHost, qid = QID) => join(host.library, "items", `${qid}.q`, "source.lrq");

async function answerDialog(host: TestHost, command: string, answer: unknown) {
  await host.post("dialog", { command: `plugin:dialog|${command}`, answer });
}

// The card of one question, searched for by its id.
async function findCard(page: Page, qid: string): Promise<Locator> {
  await page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" }).fill(qid);
  const card = page.locator(`.lr-card[data-qid="${qid}"]`);
  await until(async () => (await page.locator(".lr-card[data-qid]").count()) === 1 && (await card.count()) === 1, `the card of ${qid}`);
  return card;
}

// The editor's whole text replaced, the way a paste does.
async function replaceSource(page: Page, text: string) {
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+a");
  await page.keyboard.insertText(text);
}

const sourceText = (page: Page) => page.locator(".cm-content").evaluate((el) => (el as HTMLElement).innerText);

async function drag(page: Page, from: Locator, to: Locator) {
  const a = (await from.boundingBox())!;
  const b = (await to.boundingBox())!;
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 3, a.y + a.height / 2 + 3);
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}

interface FolderNode {
  id: string;
  name: string;
  items: string[];
  children: FolderNode[];
}
function foldersOnDisk(host: TestHost): FolderNode[] {
  return (JSON.parse(readFileSync(join(host.library, "folders.json"), "utf8")) as { folders: FolderNode[] }).folders;
}
function findFolder(nodes: FolderNode[], name: string, parent: FolderNode | null = null): { node: FolderNode; parent: FolderNode | null } | null {
  for (const n of nodes) {
    if (n.name === name) return { node: n, parent };
    const hit = findFolder(n.children, name, n);
    if (hit) return hit;
  }
  return null;
}

describe("question editor", () => {
  test("lints, refuses and writes saves, imports media and asks before leaving", async ({ host, launch }) => {
    const original = readFileSync(questionFile(host), "utf8");
    const app = await launch();
    const { page } = app;
    const card = await findCard(page, QID);
    await card.click();
    const detail = page.locator(`.lr-detail[data-qid="${QID}"]`);
    await expect(detail).toContainText("字音字形");
    await detail.getByRole("button", { name: "编辑题目" }).click();
    const editor = page.getByRole("dialog", { name: "题目编辑器" });
    await expect(editor.locator(".cm-content")).toContainText("读音全都正确");
    await expect(editor.getByRole("region", { name: "预览" })).toContainText("读音全都正确");
    await expect(editor.locator(".lr-editor-diagnostics")).toContainText("✓ 无错误");
    await app.screenshot("editor-open-1280");

    // A META without its subject: the lint marks the first line and lists the finding as line 0.
    const subject = editor.getByLabel(/^学科/);
    expect(await subject.inputValue()).toBe("语文");
    await subject.fill("");
    await until(async () => (await editor.locator(".cm-lintRange-error").count()) > 0, "a lint mark");
    await expect(editor.locator(".lr-editor-diagnostics li")).toContainText("L– V-REQ");
    await expect(editor.locator(".lr-editor-diagnostics h3")).toContainText("诊断 (1)");
    expect(await sourceText(page)).not.toContain("%% subject:");
    await app.screenshot("editor-lint-1280");

    // The lint gate refuses the save; the file stays as it was.
    await editor.getByRole("button", { name: "保存", exact: true }).click();
    await expect(editor.getByRole("status")).toContainText("保存被拒：");
    expect(readFileSync(questionFile(host), "utf8")).toBe(original);

    // Mended, with a new stem and two tags typed with a full-width comma: saved to disk and listed.
    await replaceSource(page, original.replace("读音全都正确", "读音全部正确"));
    const tags = editor.getByLabel(/^标签/);
    await tags.fill("字音，易错");
    await tags.blur();
    await expect(editor.locator(".lr-editor-diagnostics")).toContainText("✓ 无错误");
    await editor.getByRole("button", { name: "保存", exact: true }).click();
    await expect(editor.getByRole("status")).toHaveText("已保存");
    const written = readFileSync(questionFile(host), "utf8");
    expect(written).toContain("读音全部正确");
    expect(written).toContain("%% tags: [字音, 易错]");
    expect(written.split("\n").slice(0, 4)).toEqual(["%%LORVIX-META v=0.1", `%% id: ${QID}`, "%% type: 单选题", "%% subject: 语文"]);

    // Typed key by key, a blank after a comma stays although the block keeps values trimmed.
    const answer = editor.getByLabel("答案", { exact: true });
    await answer.fill("");
    await answer.pressSequentially("[B, C]");
    await until(async () => (await sourceText(page)).includes("%% answer: [B, C]"), "the typed answer");
    await answer.fill("[B]");

    // Media through the scripted picker: the file lands in the question's assets, the anchor at the end.
    const picture = join(host.root, "板书 1.png");
    copyFileSync(join(SAMPLE_LIBRARY, "items", "math-func-001.q", "assets", "fig-parabola.png"), picture);
    await answerDialog(host, "open", [picture]);
    await editor.getByRole("button", { name: "添加媒体" }).click();
    await expect(editor.getByRole("status")).toContainText("已导入 1 个媒体，末尾已追加锚点注释");
    expect(readdirSync(join(host.library, "items", `${QID}.q`, "assets"))).toContain("板书 1.png");
    await until(async () => (await sourceText(page)).includes("% TODO 已导入媒体：板书 1.png（存入本题文件夹），放到正确位置后删掉本行"), "the anchor line");
    const pick = (await host.get<{ command: string; args: { options: Record<string, unknown> } }[]>("dialog-calls")).find(
      (c) => c.command === "plugin:dialog|open",
    );
    expect(pick?.args.options).toMatchObject({ multiple: true, title: "选择要导入的媒体文件" });

    // Leaving with the anchor unsaved asks first; "继续编辑" stays, "放弃更改" leaves without writing.
    await editor.getByRole("button", { name: /返回/ }).click();
    const leave = page.getByRole("dialog", { name: "有未保存的更改" });
    await expect(leave).toContainText("离开编辑器将丢弃未保存的更改。");
    await leave.getByRole("button", { name: "继续编辑" }).click();
    await expect(leave).toHaveCount(0);
    await expect(editor).toHaveCount(1);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "有未保存的更改" }).getByRole("button", { name: "放弃更改" }).click();
    await expect(editor).toHaveCount(0);
    expect(readFileSync(questionFile(host), "utf8")).toBe(written);

    // The list shows the saved stem.
    await expect(card).toContainText("读音全部正确");
    expect(app.errors).toEqual([]);
  });
  test("the preview keeps the source's order: a picture after the choices is drawn below them", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    const editor = await openEditor(page, "math-func-001");
    const preview = editor.getByRole("region", { name: "预览" });
    const picture = preview.locator("img.lr-q-img");
    const lastChoice = preview.locator(".lr-q-choices li").last();
    await picture.waitFor();
    // As the file has it: the picture above the choices.
    expect((await picture.boundingBox())!.y).toBeLessThan((await lastChoice.boundingBox())!.y);
    const text = await sourceText(page);
    const figure = "\\begin{center}\n\\includegraphics[width=3cm]{assets/fig-parabola.png}\n\\end{center}\n";
    expect(text).toContain(figure);
    await replaceSource(page, text.replace(figure, "").replace("\\end{choices}\n", "\\end{choices}\n" + figure + "图中虚线为对称轴。\n"));
    await until(async () => (await picture.count()) === 1 && (await preview.getByText("图中虚线为对称轴。").count()) === 1, "the moved picture");
    await until(async () => (await picture.boundingBox())!.y > (await lastChoice.boundingBox())!.y, "the picture below the choices");
    const below = preview.getByText("图中虚线为对称轴。");
    expect((await below.boundingBox())!.y).toBeGreaterThan((await picture.boundingBox())!.y);
    await app.screenshot("editor-preview-picture-after-choices");
  });

  test("a plugin that rewrites the text on saving: the editor and its preview show what was saved", async ({ host, launch }) => {
    // The test plugin turns every "TODO" into "DONE" at question.beforeSave.
    const source = join(host.root, "todo-done");
    mkdirSync(source, { recursive: true });
    const manifest = {
      id: "todo-done", name: "待办改完成", version: "1.0.0", minAppVersion: "0.1.0", author: "测试", description: "",
      backend: { wasm: "plugin.wasm", hooks: ["question.beforeSave"] }, permissions: [],
    };
    writeFileSync(join(source, "manifest.json"), JSON.stringify(manifest));
    copyFileSync(join(TEST_PLUGINS, "rewrite.wasm"), join(source, "plugin.wasm"));
    await host.invoke("dev_mode_set", { enabled: true });
    await host.invoke("plugin_install_from_dir", { sourceDir: source, authorizedPermissions: [] });
    const original = readFileSync(questionFile(host), "utf8");
    const app = await launch();
    const { page } = app;
    const editor = await openEditor(page, QID);
    await replaceSource(page, original.replace("读音全都正确", "读音全都正确（TODO 核对）"));
    await expect(editor.getByRole("region", { name: "预览" })).toContainText("TODO 核对");
    await editor.getByRole("button", { name: "保存", exact: true }).click();
    await expect(editor.getByRole("status")).toHaveText("已保存，但插件改写了保存的内容，编辑器里显示的是保存下来的文本。");
    expect(readFileSync(questionFile(host), "utf8")).toContain("读音全都正确（DONE 核对）");
    await until(async () => (await sourceText(page)).includes("（DONE 核对）"), "the saved text in the source");
    expect(await sourceText(page)).not.toContain("TODO");
    await expect(editor.getByRole("region", { name: "预览" })).toContainText("DONE 核对");
    await app.screenshot("editor-saved-rewritten");
    // What is shown is what the file holds: leaving asks nothing.
    await editor.getByRole("button", { name: /返回/ }).click();
    await expect(editor).toHaveCount(0);
    await expect(page.locator(`.lr-card[data-qid="${QID}"]`)).toContainText("DONE 核对");
    expect(app.errors).toEqual([]);
  });

  test("follows the dark theme", async ({ launch }) => {
    const app = await launch({ storage: { "lr-theme": '"dark"' } });
    const { page } = app;
    const card = await findCard(page, QID);
    await card.click({ button: "right" });
    await page.getByRole("menuitem", { name: "编辑题目" }).click();
    const cm = page.getByRole("dialog", { name: "题目编辑器" }).locator(".cm-editor");
    await expect(cm).toHaveClass(/cm-editor/);
    expect(await cm.evaluate((el) => getComputedStyle(el).backgroundColor)).toBe("rgb(27, 31, 39)");
    await app.screenshot("editor-dark-1280");
    expect(app.errors).toEqual([]);
  });
});

describe("folders", () => {
  test("create, rename, move, delete and a card dropped or picked into a folder reach folders.json", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    const tree = page.locator(".lr-pane").getByRole("tree", { name: "文件夹" });
    await expect(tree.getByRole("treeitem").first()).toContainText("数学");

    // A root folder from the title's button; a blank name does nothing.
    const section = page.locator(".lr-pane .lr-folders");
    await section.getByRole("button", { name: "新建文件夹" }).click();
    await section.getByRole("textbox", { name: "文件夹名称" }).press("Enter");
    await expect(section.getByRole("textbox", { name: "文件夹名称" })).toHaveCount(0);
    await section.getByRole("button", { name: "新建文件夹" }).click();
    await section.getByRole("textbox", { name: "文件夹名称" }).fill("期末复习");
    await section.getByRole("textbox", { name: "文件夹名称" }).press("Enter");
    const row = (name: string) => tree.locator(".lr-folder-row", { has: page.getByRole("button", { name, exact: true }) });
    await expect(row("期末复习")).toHaveCount(1);
    expect(findFolder(foldersOnDisk(host), "期末复习")?.parent).toBeNull();

    // Renamed through the context menu.
    await row("期末复习").click({ button: "right" });
    await page.getByRole("menuitem", { name: "重命名" }).click();
    const rename = section.getByRole("textbox", { name: "新名称" });
    await rename.fill("期末冲刺");
    await rename.press("Enter");
    await expect(row("期末冲刺")).toHaveCount(1);
    expect(findFolder(foldersOnDisk(host), "期末复习")).toBeNull();

    // Two folders collapsed (kept per library), so that the tree fits; then dragged onto "数学".
    for (const name of ["物理", "语文"]) await tree.getByRole("button", { name: `折叠 ${name}` }).click();
    await expect(tree.getByRole("button", { name: "展开 语文" })).toHaveCount(1);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("lr-folder-collapsed-by-library") ?? "{}"));
    expect(Object.values(stored as Record<string, string[]>)[0]).toHaveLength(2);
    await row("数学").scrollIntoViewIfNeeded();
    await drag(page, row("期末冲刺").locator(".lr-drag"), row("数学"));
    await until(() => findFolder(foldersOnDisk(host), "期末冲刺")?.parent?.name === "数学", "the folder moved under 数学");
    await expect(row("期末冲刺")).toHaveAttribute("aria-level", "2");

    // A card dragged onto it becomes a member, and the count follows.
    const card = await findCard(page, QID);
    await drag(page, card.locator(".lr-drag"), row("期末冲刺"));
    await until(() => findFolder(foldersOnDisk(host), "期末冲刺")?.node.items.includes(QID), "the question in the folder");
    await expect(row("期末冲刺").locator(".lr-sidebar-count")).toHaveText("1");

    // The picker: pre-checked with the membership; one more folder ticked and saved.
    await card.click({ button: "right" });
    await page.getByRole("menuitem", { name: "添加到文件夹..." }).click();
    const picker = page.getByRole("dialog", { name: "添加到文件夹" });
    await until(() => picker.getByRole("checkbox", { name: "期末冲刺" }).isChecked(), "the pre-checked folder");
    await picker.getByRole("checkbox", { name: "函数" }).check();
    await picker.getByRole("button", { name: "保存" }).click();
    await expect(picker).toHaveCount(0);
    await until(() => findFolder(foldersOnDisk(host), "函数")?.node.items.includes(QID), "the question in 函数");

    // Deleted after the native confirmation; the question stays in the library.
    await answerDialog(host, "message", true);
    await row("期末冲刺").click({ button: "right" });
    await page.getByRole("menuitem", { name: "删除" }).click();
    await expect(row("期末冲刺")).toHaveCount(0);
    expect(findFolder(foldersOnDisk(host), "期末冲刺")).toBeNull();
    expect(existsSync(questionFile(host))).toBe(true);
    await app.screenshot("folders-1280");
    expect(app.errors).toEqual([]);
  });
});

describe("conflict copies and recovery", () => {
  test("a conflict copy is found, merged and resolved; a deleted file is listed and restored", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    const mine = readFileSync(questionFile(host), "utf8");
    const theirs = mine.replace("%% difficulty: 30", "%% difficulty: 45").replace("选 B。", "故选 B。");
    const copy = join(host.library, "items", `${QID}.q`, "source (conflicted copy).lrq");
    writeFileSync(copy, theirs);

    // Found by the poll: the button carries the count.
    const button = page.getByRole("button", { name: /^同步/ });
    await until(async () => (await button.count()) === 1, "the conflict button", 12_000);
    await expect(button).toContainText("1");
    await button.click();
    // Named by the question, not by the file every question has.
    const dialog = page.getByRole("dialog", { name: `合并冲突：${QID}` });
    await expect(dialog.locator(".lr-merge-stem")).toContainText("下列词语中");
    await expect(dialog).toContainText("2 处改动");
    const hunks = dialog.locator(".lr-merge-hunk");
    await expect(hunks).toHaveCount(2);
    await expect(hunks.first()).toContainText("- 我的：%% difficulty: 30");
    await expect(hunks.first()).toContainText("+ 他的：%% difficulty: 45");
    // Their difficulty, my solution.
    await hunks.first().getByRole("button", { name: "他的" }).click();
    await expect(hunks.first().getByRole("button", { name: "他的" })).toHaveAttribute("aria-pressed", "true");
    await app.screenshot("merge-dialog-1280");
    await dialog.getByRole("button", { name: "完成合并" }).click();
    await expect(dialog).toHaveCount(0);
    const merged = readFileSync(questionFile(host), "utf8");
    expect(merged).toBe(mine.replace("%% difficulty: 30", "%% difficulty: 45").replace(/\n$/, ""));
    expect(existsSync(copy)).toBe(false);
    await until(async () => (await button.count()) === 0, "the button gone");

    // A question file removed behind the library's back: listed on focus, restored on disk.
    const gone = questionFile(host, "chn-idiom-001");
    const before = readFileSync(gone, "utf8");
    rmSync(gone);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const panel = page.getByRole("dialog", { name: "最近删除（1）" });
    await expect(panel).toContainText("items/chn-idiom-001.q/source.lrq");
    await panel.getByRole("button", { name: "恢复", exact: true }).click();
    await until(() => existsSync(gone), "the restored file");
    expect(readFileSync(gone, "utf8")).toContain(before.split("\n")[1]);
    await expect(page.getByRole("dialog", { name: "最近删除（0）" }).locator(".lr-deleted-list li")).toHaveCount(0);
    expect(app.errors).toEqual([]);
  });
});
