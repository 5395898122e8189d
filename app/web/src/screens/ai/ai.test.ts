import { beforeAll, describe, expect, it } from "vitest";
import { initCatalogue } from "../../texts/catalogue";
import { parseQuestion } from "../question/record";
import { applyResult, checkDifficulty, fillTemplate, jsonText, promptFor, putTextAnalysis, readReply, setMetaLine } from "./actions";
import { resolveAiContext, type AiPanelState, type ContextSource, type DetectResult } from "./context";
import { figureBlock, insertFigure } from "./figure";
import { customSlug, identOf } from "./providers";
import { citationPieces, earlierCitations, fitCandidates, isStatsQuestion, ragPrompt, statsPrompt, statsText, type Message } from "./rag";
import { joinKeys, modelListStatus, overview, pingText, suggestions } from "./settingsModel";

beforeAll(() => initCatalogue("zh-CN"));

const QUESTION = [
  "%%LORVIX-META v=0.1",
  "%% id: q-1",
  "%% type: 单选题",
  "%% subject: 数学",
  "%% answer: B",
  "%%END-META",
  "",
  "\\begin{question}",
  "  已知集合 $A$，求 $x$。",
  "\\end{question}",
  "",
].join("\n");

describe("prompts", () => {
  it.each<[string, Record<string, string | number | null | undefined>, string]>([
    ["every placeholder", { a: "1", b: 2 }, "x1y2z"],
    ["missing and empty values become empty", { a: "", b: null }, "xyz"],
    ["values are not expanded again", { a: "{{b}}", b: "no" }, "x{{b}}ynoz"],
  ])("%s", (_, values, out) => {
    expect(fillTemplate("x{{a}}y{{b}}z", values)).toBe(out);
  });

  it("fills the stage from the library, or leaves it empty", () => {
    const q = parseQuestion(QUESTION);
    expect(promptFor("difficulty", q, "高三")).toContain("请评估下面这道数学题对高三学生的难度");
    expect(promptFor("difficulty", q, undefined)).toContain("请评估下面这道数学题对学生的难度");
    const explain = promptFor("explain", q, null);
    expect(explain).toContain("请为下面这道单选题题撰写详细解析");
    expect(explain).toContain("参考答案：B");
    expect(explain).not.toContain("{{");
  });
});

describe("reading replies", () => {
  it.each([
    ["a fenced block marked json", 'sure:\n```json\n{"a": 1}\n```\nbye', '{"a": 1}'],
    ["an unmarked fence", "```\n[1, 2]\n```", "[1, 2]"],
    ["braces inside prose", 'the answer is {"a": {"b": 2}} ok', '{"a": {"b": 2}}'],
    ["brackets without braces", "points: [\"x\"] end", '["x"]'],
    ["nothing to cut", "  plain  ", "plain"],
  ])("%s", (_, reply, text) => {
    expect(jsonText(reply)).toBe(text);
  });

  it.each<[unknown, boolean]>([
    [0, true],
    [100, true],
    [55, true],
    [100.5, false],
    [-1, false],
    [101, false],
    ["80", false],
    [null, false],
  ])("difficulty %j accepted: %s", (v, ok) => {
    if (ok) expect(checkDifficulty(v)).toBe(v);
    else expect(() => checkDifficulty(v)).toThrow("AI 返回的 difficulty 必须是 0–100 的整数");
  });

  it("reads each purpose's reply and refuses what it cannot read", () => {
    expect(readReply("difficulty", '```json\n{"difficulty": 72, "reason": "计算量大"}\n```')).toEqual({
      purpose: "difficulty",
      difficulty: 72,
      reason: "计算量大",
    });
    expect(readReply("extract", '{"points": ["集合", " ", "交集"]}')).toEqual({ purpose: "extract", points: ["集合", "交集"] });
    expect(() => readReply("difficulty", '{"difficulty": "80"}')).toThrow("difficulty");
    expect(() => readReply("solve", "不是 JSON")).toThrow("AI 返回的内容无法解析");
    expect(() => readReply("extract", '{"points": "集合"}')).toThrow("AI 返回的内容无法解析");
  });
});

describe("applying results", () => {
  it("puts one unlabelled text analysis block, replacing the old one in place", () => {
    const once = putTextAnalysis(QUESTION, "先求 A。\n含 \\fi 字样");
    expect(once.endsWith("\\end{question}\n\n\\iffalse %%ANALYSIS:text\n先求 A。\n含 \\\u200Bfi 字样\n\\fi\n")).toBe(true);
    expect(parseQuestion(once).analysis).toEqual([{ type: "text", label: null, content: "先求 A。\n含 \\fi 字样" }]);
    const labelled = once.replace("\\iffalse %%ANALYSIS:text\n", "\\iffalse %%ANALYSIS:text:难点\n");
    const twice = putTextAnalysis(putTextAnalysis(once, "新解析"), "第三版");
    expect(twice.match(/%%ANALYSIS:text/g)).toHaveLength(1);
    expect(parseQuestion(twice).analysis[0].content).toBe("第三版");
    expect(parseQuestion(putTextAnalysis(labelled, "另一段")).analysis.map((a) => a.label)).toEqual(["难点", null]);
  });

  it("sets META lines without touching the others", () => {
    const s = setMetaLine(setMetaLine(QUESTION, "difficulty", "40"), "difficulty", "72");
    expect(parseQuestion(s).difficulty).toBe(72);
    expect(s.match(/%% difficulty:/g)).toHaveLength(1);
    expect(parseQuestion(s).answerMeta).toBe("B");
    expect(setMetaLine(QUESTION, "chapter", "$x$ 与 $$")).toContain("%% chapter: $x$ 与 $$\n%%END-META");
  });

  it.each([
    ["classify with a stage", { stage: "高一", chapter: "集合", knowledge: "集合的概念" }, "高一/集合", ["集合的概念"]],
    ["classify without stage or knowledge", { stage: "", chapter: "集合", knowledge: "" }, "集合", []],
  ])("%s", (_, fields, chapter, points) => {
    const change = applyResult({ purpose: "classify", difficulty: 30, reason: "", ...fields }, "q-1", QUESTION);
    expect(change?.kind).toBe("save");
    const q = parseQuestion(change?.kind === "save" ? change.content : "");
    expect([q.chapter, q.difficulty, q.points]).toEqual([chapter, 30, points]);
  });

  it("writes a solution as an analysis and stages a variant instead of saving it", () => {
    const solved = applyResult({ purpose: "solve", solution: "解：x=1", analysis: "代入", points: ["方程"] }, "q-1", QUESTION);
    const q = parseQuestion(solved?.kind === "save" ? solved.content : "");
    expect(q.analysis[0].content).toBe("**规范解答**\n\n解：x=1\n\n**解析思路**\n\n代入");
    expect(q.points).toEqual(["方程"]);
    expect(applyResult({ purpose: "variant", text: "新题" }, "q-1", QUESTION)).toEqual({
      kind: "stage",
      fileName: "ai-variant-q-1.tex",
      content: "新题",
    });
    expect(applyResult({ purpose: "polish", issues: [] }, "q-1", QUESTION)).toBeNull();
  });
});

function panel(over: Partial<AiPanelState["settings"]> = {}, keys: Partial<AiPanelState> = {}): AiPanelState {
  return {
    settings: {
      consented: true,
      default_provider: { kind: "open_ai" },
      selected_model: null,
      ollama_endpoint: null,
      lmstudio_endpoint: null,
      milm_endpoint: null,
      ...over,
    },
    keys_present: {},
    key_counts: {},
    key_errors: {},
    ...keys,
  };
}

function source(state: AiPanelState, detect: Partial<{ ollama: DetectResult; lm: DetectResult }> = {}): ContextSource {
  const none: DetectResult = { available: false, endpoint: "http://127.0.0.1:11434", models: [] };
  return {
    settings: async () => state,
    customs: async () => [
      { name: "My LLM", ident: "custom:my-llm", base_url: "https://x", model: "llama-70b", api_format: "openai_compatible" },
    ],
    detectOllama: async () => detect.ollama ?? none,
    detectLmStudio: async () => detect.lm ?? { ...none, endpoint: "http://127.0.0.1:1234/v1" },
  };
}

describe("the AI context", () => {
  const models = (...levels: string[]) => levels.map((warn_level, i) => ({ name: `m${i}-${warn_level}`, warn_level }));
  const up = (m: DetectResult["models"]): DetectResult => ({ available: true, endpoint: "e", models: m });
  it.each<[string, AiPanelState, Partial<{ ollama: DetectResult; lm: DetectResult }>, string]>([
    ["the stored model", panel({ selected_model: " gpt-x " }), {}, "gpt-x"],
    ["the first recommendation", panel({ default_provider: { kind: "zhipu" } }), {}, "glm-5.2"],
    ["a custom provider's own model", panel({ default_provider: { kind: "custom", name: "My LLM" } }), {}, "llama-70b"],
    ["Ollama: the first without warning", panel({ default_provider: { kind: "ollama" } }), { ollama: up(models("red", "yellow", "none")) }, "m2-none"],
    ["Ollama: else the first yellow", panel({ default_provider: { kind: "ollama" } }), { ollama: up(models("red", "yellow")) }, "m1-yellow"],
    ["Ollama: else the first", panel({ default_provider: { kind: "ollama" } }), { ollama: up(models("red", "red")) }, "m0-red"],
    ["LM Studio: the first model", panel({ default_provider: { kind: "lm_studio" } }), { lm: up([{ name: "qwen" }]) }, "qwen"],
  ])("%s", async (_, state, detect, model) => {
    expect((await resolveAiContext("/lib", source(state, detect)))?.model).toBe(model);
  });

  it("is absent while AI is off", async () => {
    expect(await resolveAiContext("/lib", source(panel({ consented: false, selected_model: "x" })))).toBeNull();
  });

  const lm = (over: Partial<DetectResult>): DetectResult => ({ available: false, endpoint: "http://h:1/v1", models: [], ...over });
  it.each<[string, Partial<AiPanelState["settings"]>, Partial<{ ollama: DetectResult; lm: DetectResult }>, string]>([
    ["Ollama unreachable", { default_provider: { kind: "ollama" } }, {}, "Ollama 不可用：Ollama 服务不可达（http://127.0.0.1:11434），请检查 Ollama 是否运行 / endpoint 配置"],
    ["Ollama without models", { default_provider: { kind: "ollama" } }, { ollama: up([]) }, "Ollama 不可用：未检测到已安装的本地模型，请先 `ollama pull <model>`"],
    ["LM Studio with no model", { default_provider: { kind: "lm_studio" } }, { lm: lm({ available: true }) }, "LM Studio 不可用：未检测到已加载的模型，请在 LM Studio 里加载模型并启动本地 server"],
    ["LM Studio asking for a token", { default_provider: { kind: "lm_studio" } }, { lm: lm({ error_kind: "auth_required" }) }, "LM Studio 不可用：LM Studio 已开启 API Token 鉴权"],
    ["LM Studio without keychain", { default_provider: { kind: "lm_studio" } }, { lm: lm({ error_kind: "keychain_unavailable" }) }, "LM Studio 不可用：无法读取已保存的 LM Studio Token"],
    ["LM Studio moved", { default_provider: { kind: "lm_studio" } }, { lm: lm({ error_kind: "endpoint_changed" }) }, "LM Studio 不可用：已保存的 LM Studio Token 绑定的服务地址与当前 endpoint 不一致"],
    ["LM Studio unreachable", { default_provider: { kind: "lm_studio" } }, { lm: lm({}) }, "LM Studio 不可用：LM Studio 服务不可达（http://h:1/v1）"],
  ])("fails when %s", async (_, settings, detect, text) => {
    await expect(resolveAiContext("/lib", source(panel(settings), detect))).rejects.toThrow(text);
  });

  it.each([
    ["My LLM", "my-llm"],
    ["vLLM  Local_2", "vllm--local_2"],
    ["数学模型", "unnamed"],
    ["GPT·四", "gpt"],
  ])("slug of %s", (name, slug) => {
    expect(customSlug(name)).toBe(slug);
    expect(identOf({ kind: "custom", name })).toBe("custom:" + slug);
  });
});

describe("the settings screen's rules", () => {
  it("joins the typed keys without empty or repeated ones", () => {
    expect(joinKeys(["sk-a", " sk-b ", "sk-a", "", "sk-c"])).toEqual({ key: "sk-a\nsk-b\nsk-c", count: 3 });
    expect(joinKeys(["sk-a", "sk-a", "sk-b"])).toEqual({ key: "sk-a\nsk-b", count: 2 });
    expect(joinKeys([" "])).toEqual({ key: "", count: 0 });
  });

  it("counts configured providers, custom ones included, and the local state", () => {
    const customs = [{ name: "c", ident: "custom:c", base_url: "", model: "", api_format: "openai_compatible" as const }];
    const state = panel({}, { keys_present: { openai: true, ollama: true, "custom:c": true, zhipu: false } });
    expect(overview(state, customs, false, true)).toEqual({ configured: 2, unconfigured: 8, localOnline: true });
    expect(overview(panel(), [], false, false)).toEqual({ configured: 0, unconfigured: 9, localOnline: false });
  });

  const now = 1_800_000_000_000;
  it.each<[string, Parameters<typeof modelListStatus>[0], string | null]>([
    ["a cached list", { models: [{ id: "a" }], fetched_at: now / 1000 - 9000, error_kind: "network" }, "离线，显示缓存列表"],
    ["a fresh list", { models: [{ id: "a" }], fetched_at: now / 1000 - 59 }, "模型列表刚刚更新"],
    ["an older list", { models: [{ id: "a" }], fetched_at: now / 1000 - 185 }, "模型列表上次更新：3 分钟前"],
    ["an invalid key", { models: [], fetched_at: 0, error_kind: "invalid_key" }, "key 无效或未配置，显示内置推荐"],
    ["another failure", { models: [], fetched_at: 0, error_kind: "network" }, "拉取失败，显示内置推荐"],
    ["nothing yet", null, null],
  ])("model list status: %s", (_, list, text) => {
    expect(modelListStatus(list, now)).toBe(text);
  });

  it("suggests the recommendations first, then the fetched models not yet listed", () => {
    const list = { models: [{ id: "gpt-5.6-luna" }, { id: "gpt-x", display_name: "GPT X" }], fetched_at: 0 };
    expect(suggestions({ kind: "open_ai" }, [], list)).toEqual([
      { id: "gpt-5.6-sol", label: "推荐" },
      { id: "gpt-5.6-luna", label: "推荐" },
      { id: "gpt-x", label: "GPT X" },
    ]);
  });

  it("reports a key check by the failed indexes and the first failure's code text", () => {
    expect(pingText("OpenAI", { total: 2, passed: 2, failures: [] })).toBe("OpenAI 全部 2 个 key 校验通过 ✓");
    expect(
      pingText("openai", {
        total: 3,
        passed: 1,
        failures: [
          { index: 2, code: "E-EXT-AI-401", message: "401" },
          { index: 3, code: "E-EXT-AI-429", message: "slow" },
        ],
      }),
    ).toBe("openai 1/3 个 key 校验通过；第 2、3 个校验失败：API key 无效，请重新填写");
  });
});

describe("question answering", () => {
  it.each([
    ["圆锥曲线相关的题", false],
    ["哪些知识点掌握得不好", true],
    ["第三章的正确率", true],
    ["统计一下", true],
  ])("%s takes the statistics route: %s", (q, stats) => {
    expect(isStatsQuestion(q)).toBe(stats);
  });

  it("turns valid citations into buttons and greys the others", () => {
    expect(citationPieces("甲[Q:a1]，乙[Q:zz]。[Q:a1]", [{ qid: "a1", valid: true }, { qid: "zz", valid: false }])).toEqual([
      { text: "甲" },
      { qid: "a1", valid: true },
      { text: "，乙" },
      { qid: "zz", valid: false },
      { text: "。" },
      { qid: "a1", valid: true },
    ]);
    expect(citationPieces("没有引用 [Q:]", [])).toEqual([{ text: "没有引用 [Q:]" }]);
  });

  it("keeps candidates while they fit the budget, the first always", () => {
    const c = (qid: string, n: number) => ({ qid, raw: "x".repeat(n) });
    expect(fitCandidates([c("a", 30_000), c("b", 1)])).toEqual({ kept: [c("a", 30_000)], cut: true });
    expect(fitCandidates([c("a", 12_000), c("b", 12_000), c("c", 1)]).kept.map((k) => k.qid)).toEqual(["a", "b"]);
    expect(fitCandidates([c("a", 10), c("b", 10)]).cut).toBe(false);
  });

  it("sends the most recent conversation that fits after the sources", () => {
    const history: Message[] = [
      { role: "user", content: "早先的问题".repeat(5000) },
      { role: "assistant", content: "最近的回答 [Q:a]", validatedQids: ["a"] },
    ];
    const prompt = ragPrompt([{ qid: "a", raw: "题目源码" }], history, "再来一题");
    expect(prompt).toContain("<<<题目 qid=a>>>\n题目源码");
    expect(prompt).toContain("以下是之前的对话记录（仅供理解用户的指代，不是参考资料）：\n[助手] 最近的回答 [Q:a]");
    expect(prompt).not.toContain("早先的问题");
    expect(prompt.endsWith("用户问题：再来一题")).toBe(true);
  });

  it("writes the statistics, top points first, and says when they were cut", () => {
    const points = Array.from({ length: 21 }, (_, i) => ({ point: `p${i}`, count: i + 1, withStats: 1, avgPValue: i === 20 ? 0.625 : null }));
    const s = statsText("数学", { total: 30, withStats: 4, buckets: [{ lo: 0.3, hi: 0.4, count: 4 }, { lo: 0, hi: 0.1, count: 0 }] }, points);
    expect(s?.cut).toBe(true);
    expect(s?.text.split("\n").slice(0, 4)).toEqual([
      "科目「数学」共 30 题，其中 4 题有作答统计。",
      "正确率 30%–40% 区间：4 题",
      "知识点「p20」：21 题（1 题有统计），平均正确率 63%",
      "知识点「p19」：20 题（1 题有统计），暂无统计",
    ]);
    expect(s?.text).not.toContain("「p0」");
    expect(statsText("数学", { total: 0, withStats: 0, buckets: [] }, [])).toBeNull();
    expect(statsPrompt("S", [], "掌握情况").prompt).not.toContain("qid=");
  });

  it("reuses earlier valid citations, newest first", () => {
    const history: Message[] = [
      { role: "assistant", content: "", validatedQids: ["a", "b"] },
      { role: "user", content: "" },
      { role: "assistant", content: "", validatedQids: ["c", "a"] },
    ];
    expect(earlierCitations(history)).toEqual(["c", "a", "b"]);
  });
});

describe("figure insertion", () => {
  const TIKZ = "\\begin{tikzpicture}\n\\draw (0,0)--(1,0);\n\\end{tikzpicture}";
  it.each([
    ["too long", "\\begin{tikzpicture}" + "x".repeat(12_000) + "\\end{tikzpicture}", "TikZ 代码超过长度上限"],
    ["two pictures", TIKZ + "\n" + TIKZ, "TikZ 必须且只能包含一个 tikzpicture 环境"],
    ["none", "\\draw (0,0);", "TikZ 必须且只能包含一个 tikzpicture 环境"],
    ["text around it", "见图：" + TIKZ, "TikZ 只能是完整的 tikzpicture 环境"],
  ])("refuses TikZ: %s", (_, code, message) => {
    expect(() => figureBlock("tikz", code)).toThrow(message);
  });

  it("guards Typst code and refuses an empty one", () => {
    expect(figureBlock("typst", "  #place(rect())\n")).toBe("\\begin{lrqtypst}\n#place(rect())\n\\end{lrqtypst}");
    expect(() => figureBlock("typst", " \n")).toThrow("Typst 绘图代码不能为空");
    expect(figureBlock("tikz", `\n${TIKZ}\n`)).toBe(TIKZ);
  });

  const q = (body: string) => `%%LORVIX-META v=0.1\n%% id: a\n%%END-META\n\n\\begin{question}\n${body}\\end{question}\n`;
  it.each([
    ["before the choices", "题干\n  \\begin{choices}\n\\item 甲\n\\end{choices}\n", "题干\nFIG\n  \\begin{choices}"],
    ["before the first problem", "材料\\begin{problem}一\\end{problem}\\begin{choices}\\end{choices}\n", "材料\nFIG\n\\begin{problem}"],
    ["at the end without either", "只有题干\n", "只有题干\nFIG\n\\end{question}"],
    ["on its own line after a line without break", "末尾无换行", "末尾无换行\nFIG\n\\end{question}"],
  ])("inserts %s", (_, body, expected) => {
    expect(insertFigure(q(body), "FIG")).toContain(expected);
  });

  it("needs a question environment", () => {
    expect(() => insertFigure("%%LORVIX-META v=0.1\n%%END-META\n只有文字", "FIG")).toThrow("当前源码缺少可插入的 question 环境");
  });
});
