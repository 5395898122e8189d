// The AI tab against the real backend, the test keyring and the scripted
// provider fakes: what it writes to disk and to the keychain, and what it
// shows of the peers.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { expect, test, until } from "../harness/fixture";
import { configDir, configureAi, Fake, keychainServices, openAiSettings, secretLookup } from "./fakes";

const readJson = (path: string) => JSON.parse(readFileSync(path, "utf8"));

describe("AI settings", () => {
  test("consent and model on disk, a key pool in the keyring, a check naming the refused key", async ({ host, launch }) => {
    const deepseek = await Fake.start(host, "deepseek", "openai", ["https://api.deepseek.com"]);
    await deepseek.always("/models", { json: { object: "list", data: [{ id: "deepseek-fake-1", object: "model" }] } });
    const { page, screenshot } = await launch();
    await openAiSettings(page);
    const settingsFile = join(host.library, ".index", "ai-settings.json");

    await page.getByRole("checkbox", { name: "启用 AI 调用" }).click();
    await page.getByText("AI 调用已启用").waitFor();
    await until(() => existsSync(join(configDir(host), "ai-consent.json")), "the consent file");
    expect(readJson(join(configDir(host), "ai-consent.json")).consented).toBe(true);

    // The basic settings in the teacher's words, without the code's.
    const basics = page.getByRole("region", { name: "基本配置" });
    await expect(basics).toContainText("默认服务商");
    expect(await basics.innerText()).not.toMatch(/provider|model/i);
    // A typed model is stored; switching the provider clears it.
    const model = page.getByRole("textbox", { name: /默认模型/ });
    await model.fill("gpt-typed");
    await model.press("Enter");
    await until(() => existsSync(settingsFile) && readJson(settingsFile).selected_model === "gpt-typed", "the typed model");
    await page.getByRole("combobox", { name: "默认服务商" }).selectOption({ label: "DeepSeek（国内）" });
    await until(() => readJson(settingsFile).default_provider?.kind === "deep_seek", "the provider on disk");
    expect(readJson(settingsFile).selected_model ?? "").toBe("");

    // Three fields, two equal: a pool of two in the keyring.
    const row = page.locator('details[data-ident="deepseek"]');
    await row.locator("summary").click();
    await row.getByRole("button", { name: "+ 添加 key" }).click();
    await row.getByRole("button", { name: "+ 添加 key" }).click();
    const fields = row.locator('input[type="password"]');
    await fields.nth(0).fill("sk-good");
    await fields.nth(1).fill("sk-bad");
    await fields.nth(2).fill("sk-good");
    await row.getByRole("button", { name: "保存", exact: true }).click();
    await page.getByText("DeepSeek 已保存 2 个 key").waitFor();
    const { keyService } = await keychainServices(host);
    expect(JSON.parse(secretLookup(keyService, "deepseek.pool.v1") ?? "null")).toEqual({ keys: ["sk-good", "sk-bad"] });
    await expect(row.locator(".lr-ai-keystatus")).toHaveText("已存 2 个 key");

    // The stored pool is checked when no key is typed; the fake refuses the second.
    await deepseek.acceptKeys(["sk-good"]);
    await row.getByRole("button", { name: "校验" }).click();
    await page.getByText("DeepSeek 1/2 个 key 校验通过；第 2 个校验失败：API key 无效，请重新填写").waitFor();
    const auth = (await deepseek.requests()).map((r) => r.headers["authorization"]).filter(Boolean);
    expect(auth).toEqual(expect.arrayContaining(["Bearer sk-good", "Bearer sk-bad"]));

    // Suggestions: the recommendations, then the fake's list (whichever key the pool turns to).
    await deepseek.acceptKeys(["sk-good", "sk-bad"]);
    await page.getByRole("button", { name: "刷新模型列表" }).click();
    const offered = page.getByRole("listbox", { name: "默认模型" }).getByRole("option");
    await until(async () => (await offered.allTextContents()).some((t) => t.startsWith("deepseek-fake-1")), "the fake's model");
    expect((await offered.allTextContents())[0]).toBe("deepseek-v4-pro 推荐");
    await page.getByRole("option", { name: /deepseek-fake-1/ }).click();
    await until(() => readJson(settingsFile).selected_model === "deepseek-fake-1", "the picked model");
    await expect(page.getByText("模型列表刚刚更新")).toHaveCount(1);
    await screenshot("ai-settings-tab");
  });

  test("custom providers on disk, the local servers from their fakes, the administrators' view", async ({ host, launch }) => {
    const ollama = await Fake.start(host, "ollama", "ollama");
    await ollama.always("/api/tags", {
      json: { models: [{ name: "qwen2.5:7b", details: { parameter_size: "7.6B" } }, { name: "tiny:1b", details: { parameter_size: "1B" } }] },
    });
    const lm = await Fake.start(host, "lmstudio", "lmstudio");
    await lm.acceptKeys(["lm-token"]);
    await configureAi(host, { ollamaEndpoint: ollama.base, lmstudioEndpoint: lm.base + "/v1" });
    await host.post("cloud/sign-in", { token: "admin-token" });
    await host.post("cloud/answer", {
      status: 200,
      json: [
        {
          id: "0b5c3a9e-1f2d-4c3b-8a7e-6d5c4b3a2f10",
          user_id: "teacher-7",
          ts: "2026-12-01T08:30:00Z",
          provider: "deepseek",
          model: "deepseek-v4-pro",
          purpose: "explain",
          qid_hash: "ab",
          prompt: "完整 prompt 文本",
          response: "完整响应",
          input_tokens: 120,
          output_tokens: 80,
          cost_cny: 0.0123,
          status: "success",
          error_code: "",
        },
      ],
    });
    const { page, screenshot } = await launch();
    await openAiSettings(page);

    // Ollama: its models with the size warnings.
    const ollamaCard = page.locator('details[data-kind="ollama"]');
    await expect(ollamaCard.locator("summary")).toContainText("已检测 · 2 个模型");
    await ollamaCard.locator("summary").click();
    await expect(ollamaCard.locator("li").nth(0)).toContainText("中等模型，复杂任务建议使用更强模型");
    await expect(ollamaCard.locator("li").nth(1)).toContainText("弱模型，效果较差");

    // LM Studio asks for a token: the section opens by itself with the hint.
    const lmCard = page.locator('details[data-kind="lm_studio"]');
    await expect(lmCard.locator("summary")).toContainText("需要 API Token");
    await until(() => lmCard.evaluate((d) => (d as HTMLDetailsElement).open), "the LM Studio section open");
    await expect(lmCard).toContainText("LM Studio 已开启 API Token 鉴权，请在下方填写 Token");

    // A custom provider created, edited and deleted on disk.
    const customFile = join(host.library, ".index", "ai-custom-providers.json");
    await page.getByRole("button", { name: "新增" }).click();
    await page.getByRole("textbox", { name: "显示名（如 vLLM Local）" }).fill("My LLM");
    await page.getByRole("textbox", { name: "base URL" }).fill("https://llm.example.test/v1");
    await page.getByRole("textbox", { name: "默认模型（如 llama3-70b）" }).fill("llama-70b");
    await page.locator(".lr-ai-customform").getByRole("button", { name: "保存" }).click();
    await page.getByText("已保存自定义服务商「My LLM」").waitFor();
    const stored = () => JSON.stringify(existsSync(customFile) ? readJson(customFile) : null);
    await until(() => stored().includes("llama-70b"), "the custom provider on disk");
    const item = page.locator('li[data-ident="custom:my-llm"]');
    await item.getByRole("button", { name: "编辑" }).click();
    await page.getByRole("textbox", { name: "默认模型（如 llama3-70b）" }).fill("llama-8b");
    await page.locator(".lr-ai-customform").getByRole("button", { name: "保存" }).click();
    await until(() => stored().includes("llama-8b") && !stored().includes("llama-70b"), "the edit on disk");
    await expect(page.locator('details[data-ident="custom:my-llm"]')).toHaveCount(1);
    await item.getByRole("button", { name: "删除" }).click();
    await page.getByText("已删除「My LLM」").waitFor();
    await until(() => !stored().includes("my-llm"), "the custom provider gone");

    // The administrators' view: the cloud fake's rows, then its refusal.
    await page.getByRole("textbox", { name: "按用户 ID 筛选（可选）" }).fill(" teacher-7 ");
    await page.getByRole("button", { name: "查询" }).click();
    const logRow = page.locator(".lr-ai-logrows li");
    await expect(logRow).toContainText("teacher-7");
    await expect(logRow).toContainText("deepseek / deepseek-v4-pro / explain");
    await expect(logRow).toContainText("success · input 120 / output 80 · ¥0.0123");
    await logRow.locator("summary").click();
    await expect(logRow.locator("pre").first()).toHaveText("完整 prompt 文本");
    const asked = await host.get<{ target: string; headers: Record<string, string> }[]>("cloud/requests");
    expect(asked.at(-1)?.target).toBe("/admin/ai-logs?user_id=teacher-7&offset=0&limit=100");
    expect(asked.at(-1)?.headers["authorization"]).toBe("Bearer admin-token");
    await screenshot("ai-settings-local-and-admin");
    await host.post("cloud/answer", { status: 403, body: '{"error":"forbidden"}' });
    await page.getByRole("button", { name: "刷新管理员 AI 日志" }).click();
    await expect(page.locator(".lr-ai-card .lr-error-text").first()).toContainText("查询管理员日志失败");
  });
});
