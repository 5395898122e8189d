import { beforeAll, describe, expect, it } from "vitest";
import { initCatalogue, translate } from "../../texts/catalogue";
import { formatClock, kindOf, sortPaths, stagedReport, stageKey, unsupportedTypes } from "./model";
import { OCR_FAILURE_REASONS, classifyOcrFailure } from "./ocrFailure";
import { mapQuestion, parseProtocol, type ParsedQuestion } from "./protocol";
import { ocrFailureTexts } from "./report";

beforeAll(() => {
  initCatalogue("zh-CN");
});

describe("file kinds", () => {
  it.each([
    ["a.txt", "text"],
    ["/x/b.MD", "text"],
    ["c.tex", "text"],
    ["d.lrq", "text"],
    ["e.xlsx", "xlsx"],
    ["f.DOCX", "docx"],
    ["g.png", "scan"],
    ["h.jpg", "scan"],
    ["i.JPEG", "scan"],
    ["j.pdf", "scan"],
    ["k.zip", "unsupported"],
    ["/dir.v2/noext", "unsupported"],
    ["archive.tar.gz", "unsupported"],
    ["x.xls", "unsupported"],
  ])("%s is %s", (path, kind) => expect(kindOf(path)).toBe(kind));

  it("sorts a drop, keeping the last workbook and naming each unsupported extension once", () => {
    const s = sortPaths(["/a/1.xlsx", "/a/w.docx", "/a/s1.pdf", "/a/s2.pdf", "/a/z.zip", "/a/2.xlsx", "/a/y.zip", "/a/n.md", "/a/README"]);
    expect(s).toEqual({
      text: ["/a/n.md"],
      docx: ["/a/w.docx"],
      scan: ["/a/s1.pdf", "/a/s2.pdf"],
      xlsx: "/a/2.xlsx",
      unsupported: ["/a/z.zip", "/a/y.zip", "/a/README"],
    });
    expect(unsupportedTypes(s.unsupported)).toBe("zip、README");
  });
});

describe("staged report", () => {
  const c = (confidence: number) => ({ confidence });
  it.each([
    [[c(0.9), c(0.5)], "已加入待导入收件箱（2 题）", "已落收件箱 2 题"],
    [[c(0), c(0)], "已加入待导入收件箱（2 个候选，整题原文待整理拆分）", "已落收件箱 2 个候选（整题原文待整理拆分）"],
    [[c(0.9), c(0), c(0.01)], "已加入待导入收件箱（3 个候选，其中 1 个为整题原文待整理拆分）", "已落收件箱 3 个候选，其中 1 个为整题原文待整理拆分"],
    [[{ item_id: "x" }], "已加入待导入收件箱（1 题）", "已落收件箱 1 题"],
  ])("%j", (list, toastText, body) => {
    const r = stagedReport(list);
    expect(translate("import:" + r.toastKey, r.params)).toBe(toastText);
    expect(translate("import:" + r.bodyKey, r.params)).toBe(body);
  });
});

describe("progress texts", () => {
  it.each([
    [0, "0:00"],
    [59_999, "0:59"],
    [61_000, "1:01"],
    [3_599_000, "59:59"],
    [3_600_000, "1:00:00"],
    [3_725_000, "1:02:05"],
    [36_000_000, "10:00:00"],
  ])("%d ms reads %s", (ms, text) => expect(formatClock(ms)).toBe(text));

  it.each([
    ["recognizing", "正在识别图片或 PDF…"],
    ["staging", "正在写入待审核收件箱…"],
    ["mystery", "正在收集导入内容…"],
    [undefined, "正在收集导入内容…"],
  ])("stage %s", (stage, text) => expect(translate("import:" + stageKey(stage))).toBe(text));
});

describe("OCR failure texts", () => {
  const address = /发送到 support@lorvix\.app。$/;
  it("gives every reason a title and a hint, the two open ones ending with the support address", () => {
    for (const reason of OCR_FAILURE_REASONS) {
      const title = translate(`import:ocrFailure.title.${reason}`);
      expect(title).not.toContain("ocrFailure");
    }
    const sample: Record<string, string> = {
      unknown: "odd",
      ocrResultUnreadable: "E-CMD-OCR-RESULT: page_idx missing",
      network: "E-CMD-OCR-X: dns failure",
    };
    expect(ocrFailureTexts(sample.unknown)).toEqual({ title: "发生未知错误", hint: expect.stringMatching(address) });
    expect(ocrFailureTexts(sample.ocrResultUnreadable).hint).toMatch(/^识别服务返回了本软件暂不支持的结果格式。.*发送到 support@lorvix\.app。$/);
    expect(ocrFailureTexts(sample.network)).toEqual({ title: "网络连接失败", hint: "请检查网络（或代理）后重试；重试会从已完成的页继续。" });
    expect(ocrFailureTexts("E-CMD-OCR-KEY-MISSING: MinerU 需要 API key", "MinerU SaaS").title).toBe("请先在设置中填写 MinerU SaaS 的 API key");
    expect(ocrFailureTexts("E-CMD-OCR-KEY-MISSING: MinerU 需要 API key").title).toBe("请先在设置中填写 OCR 引擎的 API key");
    // A cause no rule knows speaks for itself, in our words when it is a library's English.
    expect(ocrFailureTexts("E-CMD-OCR-PROVIDER: Mathpix 返回错误：image too blurry").title).toBe("OCR 服务返回了错误");
    expect(ocrFailureTexts("E-CMD-OCR-FAILED: 页面已删除").title).toBe("页面已删除");
  });

  // Each word of each pattern, behind the code that lets the pattern speak.
  it.each([
    ...["401", "403", "Unauthorized", "unauthorised", "invalid api key", "invalid_api_key", "invalidapikey", "密钥无效", "key 无效", "Authentication"].map(
      (w) => ["E-CMD-OCR-AI-SPLIT: " + w, "aiKeyInvalid"],
    ),
    ...["429", "Quota", "rate limit", "rate-limit", "ratelimit", "insufficient", "balance", "额度", "余额", "速率限制", "Too Many Requests"].map(
      (w) => ["E-CMD-OCR-PROVIDER: " + w, "ocrQuota"],
    ),
    ...["DNS", "connect", "network", "timeout", "timed out", "time out", "connection", "请求发送失败", "error sending request"].map(
      (w) => ["E-CMD-OCR-FETCH: " + w, "network"],
    ),
    ...["content_list", "content-list", "page_idx", "full.md", "解析", "zip 条目"].map((w) => ["E-CMD-OCR-FETCH: " + w, "ocrResultUnreadable"]),
    // Whole words only, and the order of the rules.
    ["E-CMD-OCR-AI-SPLIT: code 4010", "aiSplitFailed"],
    ["E-CMD-OCR-PROVIDER: 14290", "unknown"],
    ["E-CMD-OCR-PROVIDER: 401 quota", "ocrQuota"],
    ["E-CMD-OCR-AI-SPLIT: 401 quota", "aiKeyInvalid"],
    ["E-CMD-OCR-AI-SPLIT: E-EXT-AI-429 unauthorized", "aiQuota"],
    ["E-CMD-OCR-PROVIDER: timeout", "network"],
    ["E-CMD-OCR-TIMEOUT: E-CMD-OCR-AI-BUDGET", "budgetExhausted"],
    ["E-CMD-OCR-RUNNER-LEASE: E-CMD-OCR-RUNNER-LEASE-LOST", "leaseLost"],
    ["E-CMD-OCR-RUNNER-LEASE: E-CMD-OCR-TIMEOUT", "alreadyRunning"],
    ["E-CMD-OCR-LEASE_X", "unknown"],
    ["timeout without a code", "unknown"],
    // Causes with codes of their own, whatever the text says.
    ["E-CMD-OCR-KEY-MISSING: MinerU 需要 API key，请先在「设置 → OCR」中填写", "keyMissing"],
    ["E-CMD-OCR-NETWORK: 无法连接 OCR 服务：Could not resolve host: mineru.net", "network"],
  ])("%s is %s", (text, reason) => expect(classifyOcrFailure(text)).toBe(reason));
});

const block = (...lines: string[]) => ["=== 题目开始 ===", ...lines, "=== 题目结束 ==="];

describe("protocol parser", () => {
  it("reads fields, full-width colons, CRLF, knowledge points and continued options", () => {
    const text = [
      "前言会被忽略",
      ...block(
        "题干： 计算",
        "  $1+1$ 的值",
        "选项:",
        "A. 1",
        "B．2",
        "  跨行",
        "选项: C、3",
        "答案: b",
        "解析: 一加一",
        "",
        "等于二",
        "难度: 30",
        "知识点: 加法、整数,运算；口算",
        "心算",
        "年份: 2024",
        "分值: 2.5",
        "来源: 课本",
      ),
    ].join("\r\n");
    const { questions, errors } = parseProtocol(text);
    expect(errors).toEqual([]);
    expect(questions).toEqual([
      {
        stem: "计算\n$1+1$ 的值",
        options: ["A. 1", "B．2\n跨行", "C、3"],
        answer: "b",
        analysis: "一加一\n\n等于二",
        difficulty: 30,
        points: ["加法", "整数", "运算", "口算", "心算"],
        year: "2024",
        score: "2.5",
        source: "课本",
      },
    ]);
  });

  it("keeps options without labels one per line", () => {
    const { questions } = parseProtocol(block("题干: 选", "选项:", "甲", "乙", "", "丙", "答案: A").join("\n"));
    expect(questions[0].options).toEqual(["甲", "乙", "丙"]);
  });

  it("lets a field that only had an empty line start again, and appends unknown labels inside a field", () => {
    const { questions, errors } = parseProtocol(block("题干: 一", "备注: 仍是题干", "答案:", "答案: 对").join("\n"));
    expect(errors).toEqual([]);
    expect(questions[0]).toMatchObject({ stem: "一\n备注: 仍是题干", answer: "对" });
  });

  it.each([
    ["no block at all", ["只有文字"], [{ line: 0, code: "no-block" }]],
    ["an empty text", [""], [{ line: 0, code: "no-block" }]],
    ["a missing stem", block("答案: A"), [{ line: 1, code: "missing-content" }]],
    ["a blank stem", block("题干:", "   "), [{ line: 1, code: "missing-content" }]],
    ["difficulty above 100", block("题干: x", "难度: 101"), [{ line: 3, code: "invalid-difficulty" }]],
    ["difficulty not a number", block("题干: x", "难度: 中"), [{ line: 3, code: "invalid-difficulty" }]],
    ["a year with letters", block("题干: x", "年份: 2024年"), [{ line: 3, code: "invalid-year" }]],
    ["a negative score", block("题干: x", "分值: -1"), [{ line: 3, code: "invalid-score" }]],
    ["a score with a bare dot", block("题干: x", "分值: 1."), [{ line: 3, code: "invalid-score" }]],
    ["a repeated field", block("题干: x", "答案: A", "答案: B", "多出来"), [
      { line: 4, code: "duplicate-field", field: "答案" },
      { line: 5, code: "content-before-field" },
    ]],
    ["an unknown field first", block("备注: x", "题干: y"), [{ line: 2, code: "unknown-field", field: "备注" }]],
    ["text before any field", block("", "随便写", "题干: y"), [{ line: 3, code: "content-before-field" }]],
    ["a block left open at the end", [...block("题干: a"), "=== 题目开始 ===", "题干: b"], [{ line: 4, code: "missing-block-end" }]],
    ["a block cut by the next start", ["=== 题目开始 ===", "题干: a", ...block("题干: b")], [{ line: 1, code: "missing-block-end" }]],
  ])("reports %s", (_name, lines, errors) => {
    expect(parseProtocol(lines.join("\n")).errors).toEqual(errors);
  });

  it("drops only the broken block: the second block without its end marker stops at its start line", () => {
    const r = parseProtocol([...block("题干: a", "答案: 对"), "=== 题目开始 ===", "题干: b"].join("\n"));
    expect(r.questions.map((q) => q.stem)).toEqual(["a"]);
    expect(r.errors).toEqual([{ line: 5, code: "missing-block-end" }]);
  });
});

describe("protocol mapping", () => {
  const q = (over: Partial<ParsedQuestion>): ParsedQuestion => ({ stem: "题", options: [], answer: "", analysis: "", points: [], ...over });

  it("writes a multiple choice with unlabelled options and every META value, byte for byte", () => {
    const r = mapQuestion(
      q({
        stem: "下列是偶数的是",
        options: ["2", "3", "4"],
        answer: "a、 c",
        analysis: "看个位",
        difficulty: 40,
        points: ["整数", "奇偶"],
        year: "2024",
        score: "5",
        source: "课本\n第二版",
      }),
      1,
      "数学",
    );
    expect(r).toEqual({
      ok: true,
      text: [
        "%%LORVIX-META v=0.1",
        "%% type: 多选题",
        "%% subject: 数学",
        "%% difficulty: 40",
        "%% source: 课本 第二版",
        "%% year: 2024",
        "%% score: 5",
        "%% answer: [A, C]",
        "%% points: [整数, 奇偶]",
        "%%END-META",
        "",
        "\\begin{question}",
        "下列是偶数的是",
        "\\begin{choices}",
        "\\item* 2",
        "\\item 3",
        "\\item* 4",
        "\\end{choices}",
        "\\end{question}",
        "\\iffalse %%ANALYSIS:text",
        "看个位",
        "\\fi",
        "",
      ].join("\n"),
    });
  });

  it("reads option labels and writes a single choice without a subject", () => {
    const r = mapQuestion(q({ options: ["B. 乙", "A) 甲"], answer: "A" }), 1, null);
    expect(r.ok && r.text).toBe(
      "%%LORVIX-META v=0.1\n%% type: 单选题\n%% answer: [B]\n%%END-META\n\n\\begin{question}\n题\n\\begin{choices}\n\\item 乙\n\\item* 甲\n\\end{choices}\n\\end{question}\n",
    );
  });

  it.each([
    ["√", "true"],
    ["对", "true"],
    ["TRUE", "true"],
    ["t", "true"],
    ["✓", "true"],
    ["正确", "true"],
    ["是", "true"],
    ["错", "false"],
    ["F", "false"],
    ["×", "false"],
    ["✗", "false"],
    ["否", "false"],
    ["错误", "false"],
  ])("judges %s as %s", (answer, value) => {
    const r = mapQuestion(q({ answer }), 1, null);
    expect(r.ok && r.text).toBe(
      `%%LORVIX-META v=0.1\n%% type: 判断题\n%% answer: ${value}\n%%END-META\n\n\\begin{question}\n题\\paren[\\${value}]\n\\end{question}\n`,
    );
  });

  it("turns any other answer without options into a 解答题 with its solution", () => {
    const r = mapQuestion(q({ answer: "x = 1" }), 1, null);
    expect(r.ok && r.text).toBe(
      "%%LORVIX-META v=0.1\n%% type: 解答题\n%%END-META\n\n\\begin{question}\n题\n\\end{question}\n\\begin{solution}\nx = 1\n\\end{solution}\n",
    );
    const bare = mapQuestion(q({}), 1, null);
    expect(bare.ok && bare.text).toBe("%%LORVIX-META v=0.1\n%% type: 解答题\n%%END-META\n\n\\begin{question}\n题\n\\end{question}\n");
  });

  it.each([
    [["1", "2", "3", "4"], "E", { kind: "range", letters: ["E"] }, "第 3 题的答案 E 超出选项范围，未加入任何题目"],
    [["1", "2"], "A,C,D", { kind: "range", letters: ["C", "D"] }, "第 3 题的答案 C、D 超出选项范围，未加入任何题目"],
    [["1", "2"], "A，a", { kind: "repeat", letters: ["A"] }, "第 3 题的答案包含重复字母 A，未加入任何题目"],
    [["1", "2"], "A/B", { kind: "other", letters: [] }, "第 3 题的答案或选项无法转为题库格式，未加入任何题目"],
    [["1", "2"], "", { kind: "other", letters: [] }, "第 3 题的答案或选项无法转为题库格式，未加入任何题目"],
    [["A. 1", "A. 2"], "A", { kind: "other", letters: [] }, "第 3 题的答案或选项无法转为题库格式，未加入任何题目"],
  ])("options %j with answer %s fail", (options, answer, error, message) => {
    const r = mapQuestion(q({ options, answer }), 3, null);
    expect(r).toEqual({ ok: false, error: { index: 3, ...error } });
    if (!r.ok)
      expect(translate("import:protocol.mapping." + r.error.kind, { index: r.error.index, letters: r.error.letters.join("、") })).toBe(message);
  });
});
