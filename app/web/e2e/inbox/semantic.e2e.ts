// The reviewer's AI semantic check of a staged candidate: its flags land in
// the review pane, and a check whose model call fails says so there while
// the flags of the earlier check stay, on disk too.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { expect, test, until } from "../harness/fixture";
import { configureAi, Fake } from "../ai/fakes";

const CANDIDATE = `%%LORVIX-META v=0.1
%% id: semantic-1
%% type: 单选题
%% answer: [A]
%% subject: 数学
%%END-META

\\begin{question}
已知函数，求它的最小值。
\\begin{choices}
\\item* $1$
\\item $2$
\\end{choices}
\\end{question}
`;

const flagsReply = (flags: unknown[]) => ({
  json: {
    id: "c",
    object: "chat.completion",
    choices: [{ index: 0, message: { role: "assistant", content: JSON.stringify(flags) }, finish_reason: "stop" }],
    usage: { prompt_tokens: 3, completion_tokens: 5 },
  },
});

describe("semantic check", () => {
  test("a check that could not run is shown in the review pane and keeps the earlier flags", async ({ host, launch }) => {
    await host.scanLibrary();
    await host.invoke("import_stage_texts", { libPath: host.library, files: [{ fileName: "s.tex", content: CANDIDATE }] });
    const [item] = await host.invoke<{ candidate: { item_id: string } }[]>("inbox_list", { libPath: host.library });
    const itemId = item.candidate.item_id;
    const openai = await Fake.start(host, "openai", "openai", ["https://api.openai.com"]);
    await configureAi(host, { defaultProvider: { kind: "open_ai" }, selectedModel: "gpt-4o" });
    await host.invoke("ai_set_key", { provider: { kind: "open_ai" }, key: "sk-open" });
    await openai.script("/chat/completions", [
      flagsReply([{ code: "STEM_INCOMPLETE", reason: "题干没有给出函数的解析式", severity: "warn" }]),
      { status: 401, json: { error: { message: "invalid api key" } } },
    ]);

    const app = await launch();
    const { page } = app;
    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    await page.locator(`.lr-inbox-card[data-item="${itemId}"]`).click();
    const pane = () => page.locator(`.lr-review[data-item="pending:${itemId}"]`);
    const candidateFile = join(host.library, ".pending-import", itemId, "candidate.json");

    // A check that ran: its flag is on the candidate and in the pane.
    await pane().getByRole("button", { name: "AI 语义检查" }).click();
    await expect(page.locator(".lr-toast", { hasText: "语义检查完成" })).toHaveCount(1);
    await until(() => readFileSync(candidateFile, "utf8").includes("STEM_INCOMPLETE"), "the flag in candidate.json");
    const flags = pane().locator('.lr-issue[data-code="semantic-flags"]');
    await expect(flags).toContainText("题干没有给出函数的解析式");
    const saved = readFileSync(candidateFile, "utf8");

    // The model refuses the key: the pane says the check did not run and why.
    await pane().getByRole("button", { name: "AI 语义检查" }).click();
    const failure = pane().getByRole("alert");
    await expect(failure).toContainText("语义检查未执行：");
    await expect(failure).toContainText("E-EXT-AI-401");
    await expect(failure).toHaveAttribute("data-code", "E-CMD-OCR-AI_SPLIT");
    await expect(flags).toContainText("题干没有给出函数的解析式");
    expect(readFileSync(candidateFile, "utf8")).toBe(saved);
    await app.screenshot("inbox-semantic-check-failed");
    const calls = (await openai.requests()).filter((r) => r.target.endsWith("/chat/completions"));
    expect(calls).toHaveLength(2);
    expect(JSON.parse(calls[0].body).model).toBe("gpt-4o");
  });
});
