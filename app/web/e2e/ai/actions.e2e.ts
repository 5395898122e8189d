// The AI actions on a question card, the question-answering panel and AI
// switched off, against the real backend and a scripted Ollama fake.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe } from "vitest";
import { expect, test, until, type Call } from "../harness/fixture";
import type { TestHost } from "../harness/host";
import { configureAi, Fake, ollamaChat } from "./fakes";

const QID = "math-func-001";
const sourceOf = (host: TestHost) => readFileSync(join(host.library, "items", `${QID}.q`, "source.lrq"), "utf8");

async function ollamaContext(host: TestHost): Promise<Fake> {
  const ollama = await Fake.start(host, "ollama", "ollama");
  await configureAi(host, { defaultProvider: { kind: "ollama" }, ollamaEndpoint: ollama.base, selectedModel: "qwen2.5:7b" });
  return ollama;
}

// The card in view: the search box finds it by its id.
async function showCard(page: Page) {
  const search = page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" });
  if ((await search.inputValue()) !== QID) await search.fill(QID);
  const card = page.locator(`.lr-card[data-qid="${QID}"]`);
  await card.waitFor();
  return card;
}

async function runAction(page: Page, entry: string) {
  const card = await showCard(page);
  await card.click({ button: "right" });
  await page.getByRole("menuitem", { name: /AI 助手/ }).click();
  await page.getByRole("menu", { name: "AI 助手" }).getByRole("menuitem", { name: entry }).click();
}

const chatPrompts = async (fake: Fake) =>
  (await fake.requests()).filter((r) => r.target === "/api/chat").map((r) => JSON.parse(r.body).messages.at(-1).content as string);

describe("AI actions", () => {
  test("an explanation and a difficulty land in the question file; an unreadable reply writes nothing", async ({ host, launch }) => {
    const ollama = await ollamaContext(host);
    await ollama.script("/api/chat", [
      ollamaChat("先看顶点在 y 轴上，故 b=0；开口向下，故 a<0。"),
      ollamaChat('```json\n{"difficulty": 64, "reason": "需要综合判断"}\n```'),
      ollamaChat("这道题挺难的，大概七十分吧"),
      ollamaChat("已知抛物线 $y=-x^2+1$……"),
    ]);
    const { page, screenshot } = await launch();

    await runAction(page, "生成解析");
    const dialog = page.getByRole("dialog", { name: "生成解析" });
    await expect(dialog).toContainText("先看顶点在 y 轴上");
    await expect(dialog).toContainText("AI 生成内容，应用前请核对。");
    await screenshot("ai-result-dialog");
    const [prompt] = await chatPrompts(ollama);
    expect(prompt).toContain("请为下面这道单选题题撰写详细解析");
    expect(prompt).toContain("如图，抛物线");
    expect((await host.get<{ options: { title: string } }[]>("notifications")).map((n) => n.options.title)).toContain("AI 处理完成");
    await dialog.getByRole("button", { name: "写入解析" }).click();
    await page.getByText("已应用").waitFor();
    await until(() => sourceOf(host).includes("\\iffalse %%ANALYSIS:text\n先看顶点在 y 轴上，故 b=0；开口向下，故 a<0。\n\\fi"), "the analysis in the file");

    await runAction(page, "难度评估");
    const result = page.getByRole("dialog", { name: "难度评估结果" });
    await expect(result).toContainText("64 / 100");
    await result.getByRole("button", { name: "写入难度" }).click();
    await until(() => /^%% difficulty: 64$/m.test(sourceOf(host)), "the difficulty in the file");
    const invoked = (await host.get<Call[]>("calls")).filter((c) => c.command === "ai_invoke");
    expect(invoked.at(-1)?.args).toMatchObject({
      libPath: host.library,
      request: {
        provider: { kind: "ollama" },
        model: "qwen2.5:7b",
        purpose: "difficulty",
        // SHA-256 of the id, never the id itself.
        qid_hash: "a152afd699eb259641efd3de63eb4f2f714e1633116293213380dbab077fb8a4",
      },
    });

    const before = sourceOf(host);
    await runAction(page, "难度评估");
    await page.getByText(/^AI 返回的内容无法解析/).waitFor();
    await expect(page.getByRole("dialog", { name: "难度评估结果" })).toHaveCount(0);
    expect(sourceOf(host)).toBe(before);

    // A variant is staged for the inbox, never written to the question.
    await runAction(page, "变式题");
    const variant = page.getByRole("dialog", { name: "变式题预览" });
    await variant.getByRole("button", { name: "存入收件箱待审核" }).click();
    await until(async () => (await host.get<Call[]>("calls")).some((c) => c.command === "import_stage_text"), "the staging call");
    const staged = (await host.get<Call[]>("calls")).find((c) => c.command === "import_stage_text");
    expect(staged?.args).toEqual({ libPath: host.library, fileName: `ai-variant-${QID}.tex`, content: "已知抛物线 $y=-x^2+1$……" });
    expect(sourceOf(host)).toBe(before);
    // The inbox is read again: the variant waits there for review.
    const inbox = page.locator(".lr-sidebar-entry", { hasText: "收件箱" });
    await expect(inbox.locator(".lr-sidebar-count")).toHaveText("1");
    await inbox.click();
    await expect(page.locator(".lr-inbox-card")).toHaveCount(1);
    await expect(page.locator(".lr-inbox-card .lr-inbox-ref")).toContainText(`ai-variant-${QID}.tex`);
  });

  test("题库问答 sends the searched questions, cites them and says when nothing is found", async ({ host, launch }) => {
    const ollama = await ollamaContext(host);
    await ollama.script("/api/chat", [ollamaChat(`顶点在 y 轴上的抛物线有 b=0 [Q:${QID}]，另见 [Q:not-a-candidate]。`)]);
    const { page, screenshot } = await launch();
    await showCard(page);
    await page.getByRole("button", { name: "题库问答" }).click();
    const panel = page.getByRole("dialog", { name: "题库问答" });
    await expect(panel).toContainText("本地模型效果可能有限，推荐使用云端 API 获得更好效果");
    const input = panel.getByRole("textbox");
    await input.fill("抛物线");
    await input.press("Enter");
    const cite = panel.getByRole("button", { name: `[Q:${QID}]` });
    await cite.waitFor();
    const grey = panel.locator(".lr-rag-cite[data-invalid]");
    await expect(grey).toHaveText("[Q:not-a-candidate]");
    await grey.hover();
    await expect(page.getByRole("tooltip")).toHaveText("未验证引用");
    const [prompt] = await chatPrompts(ollama);
    expect(prompt).toContain(`<<<题目 qid=${QID}>>>\n%%LORVIX-META`);
    expect(prompt.endsWith("用户问题：抛物线")).toBe(true);
    const rag = (await host.get<Call[]>("calls")).find((c) => c.command === "ai_rag_query");
    expect(rag?.args.request).toMatchObject({ candidate_qids: expect.arrayContaining([QID]), temperature: 0.3, max_tokens: 2000 });
    await screenshot("ai-rag-panel");
    await cite.click();
    await expect(page.locator(`.lr-card[data-qid="${QID}"]`)).toHaveAttribute("aria-pressed", "true");

    // "关闭" clears the conversation: no earlier citations to fall back on.
    await panel.getByRole("button", { name: "关闭" }).click();
    await page.getByRole("button", { name: "题库问答" }).click();
    await panel.getByRole("textbox").fill("zzqqxxwwnothing");
    await panel.getByRole("textbox").press("Enter");
    await expect(panel.locator('.lr-rag-msg[data-role="assistant"]')).toHaveText("题库里没有找到相关内容。");
    expect(await chatPrompts(ollama)).toHaveLength(1);
  });

  test("with AI off every entry stops with its text and no fake is called", async ({ host, launch }) => {
    const ollama = await ollamaContext(host);
    await host.invoke("ai_set_consent", { libPath: host.library, consented: false });
    const { page } = await launch();
    await runAction(page, "生成解析");
    await page.getByText("AI 已在设置中关闭，请先到「设置 → AI 集成」开启").waitFor();
    await page.getByRole("button", { name: "题库问答" }).click();
    const panel = page.getByRole("dialog", { name: "题库问答" });
    await expect(panel).toContainText("AI 未开启，请先在设置中开启并同意");
    await panel.getByRole("textbox").fill("抛物线");
    await panel.getByRole("textbox").press("Enter");
    await expect(panel.locator('.lr-rag-msg[data-role="assistant"]')).toHaveText("AI 未开启，请先在设置中开启并同意");
    expect(await ollama.requests()).toEqual([]);
    const calls = (await host.get<Call[]>("calls")).map((c) => c.command);
    expect(calls.filter((c) => ["ai_invoke", "ai_rag_query", "ai_generate_tikz", "ai_generate_typst_figure"].includes(c))).toEqual([]);
  });
});
