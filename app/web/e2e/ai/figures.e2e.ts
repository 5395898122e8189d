// The figure generator behind the editor's two buttons: a TikZ and a Typst
// drawing from the fake, compiled for real, previewed and inserted into the
// editor's source; a generation that never compiles shows its attempts; a
// model that fails shows the AI failure's text.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test, until } from "../harness/fixture";
import { REPO, type TestHost } from "../harness/host";
import { configureAi, Fake, type FakeReply, ollamaChat } from "./fakes";

const QID = "math-func-001";
const TIKZ = "\\begin{tikzpicture}\n\\draw (0,0) -- (2,0) -- (0,1.5) -- cycle;\n\\node at (0,0) [below left] {A};\n\\end{tikzpicture}";
const TYPST = "#block(width: 120pt, height: 80pt)[#place(polygon(fill: none, stroke: 1pt, (0pt, 80pt), (120pt, 80pt), (0pt, 0pt)))]";

async function setUp(host: TestHost, replies: FakeReply[]) {
  const ollama = await Fake.start(host, "ollama", "ollama");
  await ollama.script("/api/chat", replies);
  await configureAi(host, { defaultProvider: { kind: "ollama" }, ollamaEndpoint: ollama.base, selectedModel: "qwen2.5:7b" });
  // The cache inside the library copy, so that its previews pass the asset scope.
  const cache = join(host.library, ".figure-cache");
  mkdirSync(cache, { recursive: true });
  return {
    ollama,
    storage: {
      "lr-tex-template": JSON.stringify(join(REPO, "resources/exam-zh/default")),
      "lr-tex-cache": JSON.stringify(cache),
    },
  };
}

async function openEditor(page: Page) {
  await page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" }).fill(QID);
  await page.locator(`.lr-card[data-qid="${QID}"]`).click({ button: "right" });
  await page.getByRole("menuitem", { name: "编辑题目" }).click();
  const editor = page.getByRole("dialog", { name: "题目编辑器" });
  await editor.waitFor();
  return editor;
}

const editorSource = (page: Page) => page.locator(".cm-content").evaluate((el) => (el as HTMLElement).innerText);

describe("figures", () => {
  const bothCompilers = { timeout: testLimit(BUDGET.texCompile, BUDGET.typstHelperStart) };
  test("a TikZ and a Typst figure are previewed and inserted into the editor's source", bothCompilers, async ({ host, launch }) => {
    const { storage } = await setUp(host, [ollamaChat(JSON.stringify({ tikz: TIKZ })), ollamaChat(JSON.stringify({ typst: TYPST }))]);
    const { page, screenshot } = await launch({ storage });
    const editor = await openEditor(page);

    await editor.getByRole("button", { name: "生成 TikZ" }).click();
    const dialog = page.getByRole("dialog", { name: "生成 TikZ 几何图形" });
    expect(await dialog.getByRole("textbox", { name: "图形描述" }).inputValue()).toContain("如图，抛物线");
    await dialog.getByRole("button", { name: "生成 TikZ" }).click();
    await expect(dialog.getByRole("status")).toHaveText("编译成功（第 1 次尝试）。", { timeout: BUDGET.texCompile });
    const preview = dialog.getByRole("img", { name: "图形预览" });
    await until(() => preview.evaluate((img) => (img as HTMLImageElement).naturalWidth > 0), "the PNG preview");
    await screenshot("ai-figure-dialog");
    await dialog.getByRole("button", { name: "插入源码" }).click();
    await expect(editor.getByRole("status")).toHaveText("TikZ 已插入，请检查源码后手动保存。");
    const withTikz = await editorSource(page);
    expect(withTikz).toContain("\\draw (0,0) -- (2,0)");
    expect(withTikz.indexOf("\\begin{tikzpicture}")).toBeLessThan(withTikz.indexOf("\\begin{choices}"));

    await editor.getByRole("button", { name: "生成 Typst 图形" }).click();
    const typst = page.getByRole("dialog", { name: "生成 Typst 几何图形（原生绘图）" });
    await typst.getByRole("button", { name: "生成 Typst 图形" }).click();
    await expect(typst.getByRole("status")).toHaveText("编译成功（第 1 次尝试）。", { timeout: BUDGET.typstHelperStart });
    await until(
      () => typst.getByRole("img", { name: "图形预览" }).evaluate((img) => (img as HTMLImageElement).naturalWidth > 0),
      "the Typst preview",
    );
    await typst.getByRole("button", { name: "插入源码" }).click();
    await expect(editor.getByRole("status")).toHaveText("Typst 图形已插入（lrqtypst 守卫块），请检查源码后手动保存。");
    expect(await editorSource(page)).toContain("\\begin{lrqtypst}\n" + TYPST + "\n\\end{lrqtypst}");
  });

  const typstOnly = { timeout: testLimit(BUDGET.typstHelperStart) };
  test("a generation that never compiles shows its attempts and diagnostics and offers no insertion", typstOnly, async ({ host, launch }) => {
    const { storage } = await setUp(host, [
      ollamaChat(JSON.stringify({ typst: " " })),
      ollamaChat(JSON.stringify({ typst: "#first-undefined()" })),
      ollamaChat(JSON.stringify({ typst: "#second-undefined()" })),
    ]);
    const { page } = await launch({ storage });
    const editor = await openEditor(page);
    await editor.getByRole("button", { name: "生成 Typst 图形" }).click();
    const dialog = page.getByRole("dialog", { name: "生成 Typst 几何图形（原生绘图）" });
    await dialog.getByRole("button", { name: "生成 Typst 图形" }).click();
    await expect(dialog.getByRole("status")).toHaveText("经过 3 次尝试仍未编译成功。", { timeout: BUDGET.typstHelperStart });
    await expect(dialog.locator(".lr-figure-diagnostics li")).toHaveCount(3);
    await expect(dialog.locator(".lr-figure-diagnostics li").first()).toHaveText("typst 字段不能为空");
    await expect(dialog.locator(".lr-figure-code")).toHaveText("#second-undefined()");
    await expect(dialog.getByRole("button", { name: "插入源码" })).toHaveCount(0);
  });

  test("a model that refuses the call shows the AI failure's own text", async ({ host, launch }) => {
    const { storage } = await setUp(host, [{ status: 401, body: "{}" }]);
    const { page, screenshot } = await launch({ storage });
    const editor = await openEditor(page);
    await editor.getByRole("button", { name: "生成 TikZ" }).click();
    const dialog = page.getByRole("dialog", { name: "生成 TikZ 几何图形" });
    await dialog.getByRole("button", { name: "生成 TikZ" }).click();
    await expect(dialog.getByRole("alert")).toHaveText("API key 无效，请重新填写");
    await screenshot("ai-figure-model-failure");
  });

  test("without the TeX folders or with AI off the generator stops with its text", async ({ host, launch }) => {
    const { ollama, storage } = await setUp(host, []);
    await host.invoke("ai_set_consent", { libPath: host.library, consented: false });
    const { page } = await launch({ storage });
    const editor = await openEditor(page);
    await editor.getByRole("button", { name: "生成 TikZ" }).click();
    const dialog = page.getByRole("dialog", { name: "生成 TikZ 几何图形" });
    await dialog.getByRole("button", { name: "生成 TikZ" }).click();
    await expect(dialog.getByRole("alert")).toHaveText("AI 已关闭，请先到“设置 → AI”开启。");
    await page.evaluate(() => localStorage.removeItem("lr-tex-cache"));
    await dialog.getByRole("button", { name: "生成 TikZ" }).click();
    await expect(dialog.getByRole("alert")).toHaveText("请先配置 TeX 模板目录和缓存目录，再生成图形。");
    expect(await ollama.requests()).toEqual([]);
  });
});
