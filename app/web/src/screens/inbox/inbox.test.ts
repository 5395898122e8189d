import { describe, expect, it } from "vitest";
import type { CandidateQuestion, InboxItem } from "../../frame/wire";
import { parseQuestion } from "../question/record";
import { classifyOcrFailure } from "../import/ocrFailure";
import {
  answerSummary,
  badgeText,
  confidenceGrade,
  cutStem,
  failedPageRows,
  highlightsOf,
  isHighTrust,
  lintRegions,
  issuesOf,
  ocrIneligibility,
  pageRanges,
  pictureMentions,
  relativeTime,
  selectionAfterRecognize,
  shownRef,
  visibleItems,
} from "./model";
import { drawn, isValidRegion, moved, resized } from "./region";
import { afterAction, counts, skippedStill, startRun, step, type ReviewRun } from "./run";

function candidate(over: Partial<CandidateQuestion> = {}): CandidateQuestion {
  return {
    item_id: "a",
    tex: "",
    type: "单选题",
    subject: "数学",
    answer: null,
    confidence: 0.95,
    source_type: "excel",
    source_ref: "book.xlsx",
    dup_hint: null,
    status: "pending",
    created_at: "2026-12-01T00:00:00Z",
    note: null,
    lint: [],
    ocr: null,
    error: null,
    updated_at: null,
    flags: [],
    answer_verification: null,
    ...over,
  };
}

function item(c: CandidateQuestion | null, over: Partial<InboxItem> = {}): InboxItem {
  return {
    id: c ? "pending:" + c.item_id : "ocr-page:j:0",
    origin: c ? "pending" : "ocr_page",
    status: "ready_to_import",
    candidate: c,
    question_id: null,
    job_id: null,
    page_index: null,
    error: null,
    created_at: c?.created_at ?? "2026-12-01T00:00:00Z",
    updated_at: "2026-12-01T00:00:00Z",
    ...over,
  };
}

const verified = { status: "verified", verifier_answer: null, reason: "" };
const lintError = { rule: "R1", severity: "error", line: 1, message: "坏了" };

describe("confidence", () => {
  it.each([
    [0.85, "good", "85%"],
    [0.849, "check", "85%"],
    [0.7, "check", "70%"],
    [0.69, "poor", "69%"],
    [0, "poor", "0%"],
    [1.2, "invalid", "- 无效"],
    [-0.1, "invalid", "- 无效"],
    [Number.NaN, "invalid", "- 无效"],
  ])("%s is %s, shown as %s", (value, grade, text) => {
    expect(confidenceGrade(value)).toBe(grade);
    expect(badgeText(value)).toBe(text);
  });

  it.each<[string, Partial<CandidateQuestion>, boolean]>([
    ["a clean spreadsheet row at 0.92", { confidence: 0.92 }, true],
    ["the same below 0.92", { confidence: 0.919 }, false],
    ["the same from OCR without a verified answer", { confidence: 0.92, source_type: "ocr" }, false],
    ["OCR with a verified answer", { confidence: 0.92, source_type: "ocr", answer_verification: verified }, true],
    ["a lint error", { lint: [lintError] }, false],
    ["a lint warning only", { lint: [{ ...lintError, severity: "warning" }] }, true],
    ["a flag", { flags: [{ code: "X", reason: "r", severity: "warn" }] }, false],
    ["a duplicate hint", { dup_hint: { qid: "q", similarity: 0.9 } }, false],
    ["a count mismatch", { count_mismatch_warning: { expected_count: 3, actual_count: 2, start_line: 1, end_line: 9 } }, false],
  ])("high trust: %s", (_, over, expected) => {
    expect(isHighTrust(candidate(over))).toBe(expected);
  });
});

describe("OCR batch eligibility", () => {
  const ocr = (over: Partial<CandidateQuestion>) => candidate({ source_type: "ocr", confidence: 0.7, answer_verification: verified, ...over });
  it.each<[string, Partial<CandidateQuestion>, string | null]>([
    ["eligible at 0.70 with all clean", {}, null],
    ["not OCR comes first", { source_type: "text-ai", confidence: 5 }, "batch.ocr.notOcr"],
    ["invalid before low", { confidence: Number.POSITIVE_INFINITY }, "batch.ocr.invalidConfidence"],
    ["low before lint", { confidence: 0.69, lint: [lintError] }, "batch.ocr.lowConfidence"],
    ["lint before AI warnings", { lint: [lintError], flags: [{ code: "X", reason: "", severity: "warn" }] }, "batch.ocr.lint"],
    ["unverified answer", { answer_verification: { ...verified, status: "skipped" } }, "batch.ocr.aiWarning"],
    ["duplicate hint", { dup_hint: { qid: "q", similarity: 0.8 } }, "batch.ocr.aiWarning"],
  ])("%s", (_, over, key) => {
    expect(ocrIneligibility(ocr(over))?.key ?? null).toBe(key);
  });

  it("names the first lint error's rule and message", () => {
    expect(ocrIneligibility(ocr({ lint: [{ ...lintError, severity: "warning" }, lintError] }))?.values).toEqual({ rule: "R1", message: "坏了" });
  });
});

describe("issues", () => {
  it("sorts by severity, then by code order, and blocks only on lint errors", () => {
    const c = candidate({
      confidence: 0.5,
      note: "拆分自第 3 页",
      dup_hint: { qid: "q1", similarity: 0.914 },
      duplicates: [{ qid: "q1", similarity: 0.914, source: "local", raw: "" }],
      flags: [{ code: "STEM_INCOMPLETE", reason: "缺图", severity: "warn" }],
      answer_verification: { status: "unavailable", verifier_answer: null, reason: "无 key" },
      count_mismatch_warning: { expected_count: 5, actual_count: 4, start_line: 10, end_line: 20 },
    });
    const issues = issuesOf(item(c, { error: { code: "E-X", message: "坏", retryable: true, attempts: 1 } }), [
      { severity: "warning", rule: "W", message: "w" },
    ]);
    expect(issues.map((i) => [i.code, i.severity])).toEqual([
      ["item-error", "error"],
      ["lint", "warning"],
      ["count-mismatch", "warning"],
      ["semantic-flags", "warning"],
      ["confidence-poor", "warning"],
      ["answer-verification", "info"],
      ["dup-hint", "info"],
      ["note", "info"],
    ]);
    expect(issues.some((i) => i.blocking)).toBe(false);
    expect(issues[0].retry).toBe(true);
    expect(issues.find((i) => i.code === "dup-hint")?.text.values).toEqual({ qid: "q1", percent: 91 });
  });

  it("a hint that names no duplicate hit is a copy of a waiting candidate, not a library question", () => {
    const hint = (c: CandidateQuestion) => issuesOf(item(c), []).find((i) => i.code === "dup-hint")?.text;
    const library = { qid: "q1", similarity: 1, source: "local", raw: "旧题" };
    expect(hint(candidate({ dup_hint: { qid: "q1", similarity: 1 }, duplicates: [library] }))).toEqual({
      key: "issues.dupHint",
      values: { qid: "q1", percent: 100 },
    });
    expect(hint(candidate({ dup_hint: { qid: "01waiting", similarity: 1 } }))).toEqual({ key: "issues.copyHint" });
    expect(hint(candidate({ dup_hint: { qid: "01waiting", similarity: 1 }, duplicates: [library] }))).toEqual({ key: "issues.copyHint" });
  });

  it("a note that repeats the error is listed once", () => {
    const error = { code: "E-CMD-IMPORT-ASSET", message: "图片未绑定", retryable: false, attempts: 1 };
    expect(issuesOf(item(candidate({ note: "图片未绑定", error })), []).map((i) => i.code)).toEqual(["item-error"]);
    expect(issuesOf(item(candidate({ note: "另有说明", error })), []).map((i) => i.code)).toEqual(["item-error", "note"]);
  });

  it("a lint error is an error that blocks; lint that could not run adds nothing", () => {
    const c = candidate({ confidence: Number.NaN, answer_verification: { status: "mismatch", verifier_answer: "B", reason: "x" } });
    const issues = issuesOf(item(c), [lintError]);
    expect(issues.map((i) => [i.code, i.severity, i.blocking])).toEqual([
      ["lint", "error", true],
      ["confidence-invalid", "error", false],
      ["answer-verification", "warning", false],
    ]);
    expect(issuesOf(item(c), null).map((i) => i.code)).toEqual(["confidence-invalid", "answer-verification"]);
  });

  it("flags point at their editor regions; without flags a poor confidence rings the title", () => {
    const h = highlightsOf(
      candidate({
        flags: [
          { code: "ANSWER_PAIRING_CONFLICT", reason: "与答案区不同", severity: "warn" },
          { code: "NEW_CODE", reason: "新", severity: "info" },
          { code: "TYPE_UNCERTAIN", reason: "像填空", severity: "warn" },
        ],
      }),
    );
    expect(h).toEqual({ stem: [], answer: ["[答案与答案区不一致] 与答案区不同"], type: ["[题型存疑] 像填空"], title: ["[NEW_CODE] 新"] });
    expect(highlightsOf(candidate({ confidence: 0.456 })).title).toEqual(["置信度较低（0.46），请仔细校对"]);
    expect(highlightsOf(candidate({ confidence: 0.8 })).title).toEqual([]);
  });
});

describe("lint in the editor", () => {
  it("rings the fields its findings name and leaves the others to the issues list", () => {
    expect(
      lintRegions([
        { rule: "V-CHOICE", severity: "error", message: "选择题没有用 \\item* 标记正确选项" },
        { rule: "V-REQ", severity: "error", message: "选择题缺少 answer（字母数组，如 [B]）" },
        { rule: "V-REQ", severity: "error", message: "缺少必填字段：`type`" },
        { rule: "V-REQ", severity: "error", message: "缺少必填字段：`id`" },
        { rule: "V-STRUCT", severity: "error", message: "缺少 \\begin{question} 题干" },
      ]),
    ).toEqual({
      answer: ["[V-CHOICE] 选择题没有用 \\item* 标记正确选项", "[V-REQ] 选择题缺少 answer（字母数组，如 [B]）"],
      type: ["[V-REQ] 缺少必填字段：`type`"],
      stem: ["[V-STRUCT] 缺少 \\begin{question} 题干"],
    });
  });
});

describe("cards", () => {
  const body = (inner: string, meta = "") => `%%LORVIX-META\n%% id: x\n%% type: 单选题\n${meta}%%END-LORVIX-META\n\\begin{question}\n${inner}\n\\end{question}\n`;
  it.each([
    ["choices", body("题\n\\begin{choices}\n\\item 甲\n\\item* 乙\n\\end{choices}"), "raw", { text: "A B✓" }],
    ["judge", body("题 \\paren[\\true]"), "card.answer.true", undefined],
    ["fill", body("$1+1=$\\fillin[2]，$2+2=$\\fillin[4]"), "card.answer.blanks", { blanks: "2；4" }],
    ["solution", body("证明") + "\\begin{solution}\n因为……\n\\end{solution}\n", "card.answer.solution", undefined],
    ["nothing", body("题"), "card.answer.none", undefined],
  ])("answer summary of %s", (_, tex, key, values) => {
    const s = answerSummary(parseQuestion(tex));
    expect(s.key).toBe(key);
    if (values) expect(s.values).toEqual(values);
  });

  const now = Date.parse("2026-12-20T12:00:00Z");
  it.each([
    ["2026-12-20T11:59:30Z", "time.justNow", undefined],
    ["2026-12-20T11:15:00Z", "time.minutes", 45],
    ["2026-12-20T01:00:00Z", "time.hours", 11],
    ["2026-11-01T12:00:00Z", "time.days", 49],
    ["2026-12-21T00:00:00Z", "time.justNow", undefined],
  ])("%s is %s", (iso, key, count) => {
    const r = relativeTime(iso, now);
    expect(r.key).toBe(key);
    expect(r.values?.count).toBe(count);
  });

  it("filters by status and source bucket and sorts by confidence or time", () => {
    const items = [
      item(candidate({ item_id: "a", confidence: 0.5, source_type: "text-ai", created_at: "2026-12-03T00:00:00Z" })),
      item(candidate({ item_id: "b", confidence: 0.9, source_type: "word-ai", created_at: "2026-12-01T00:00:00Z" }), { status: "needs_review" }),
      item(candidate({ item_id: "c", confidence: Number.NaN, source_type: "text-direct", created_at: "2026-12-02T00:00:00Z" })),
      item(null, { status: "failed", created_at: "2026-12-04T00:00:00Z" }),
    ];
    const ids = (l: InboxItem[]) => l.map((i) => i.candidate?.item_id ?? i.id);
    expect(ids(visibleItems(items, "all", "all", "confidence"))).toEqual(["b", "a", "c", "ocr-page:j:0"]);
    expect(ids(visibleItems(items, "all", "all", "time"))).toEqual(["ocr-page:j:0", "a", "c", "b"]);
    expect(ids(visibleItems(items, "all", "text", "time"))).toEqual(["a", "c"]);
    expect(ids(visibleItems(items, "all", "ocr", "time"))).toEqual(["ocr-page:j:0"]);
    expect(ids(visibleItems(items, "needs_review", "all", "time"))).toEqual(["b"]);
  });

  it("keeps one import's rows in source order: as listed by confidence, turned round whole newest first", () => {
    const second = "2026-12-03T00:00:00Z";
    const rows = ["r1", "r2", "r3", "r4"].map((id) => item(candidate({ item_id: id, confidence: 1, created_at: second })));
    const items = [item(candidate({ item_id: "old", confidence: 1, created_at: "2026-12-01T00:00:00Z" })), ...rows];
    const ids = (l: InboxItem[]) => l.map((i) => i.candidate!.item_id);
    expect(ids(visibleItems(items, "all", "all", "confidence"))).toEqual(["old", "r1", "r2", "r3", "r4"]);
    expect(ids(visibleItems(items, "all", "all", "time"))).toEqual(["r4", "r3", "r2", "r1", "old"]);
  });
});

describe("one line of a stem", () => {
  const long = "甲".repeat(10);
  it.each([
    ["short enough", "第 1 题：$1+1=$", 20, "第 1 题：$1+1=$"],
    ["cut in plain text", long + "乙乙", 10, long + "…"],
    ["a cut inside a formula takes it whole", "甲甲$x^2+y^2$乙", 5, "甲甲$x^2+y^2$…"],
    ["a formula that does not close soon is left out", "甲甲$" + "x".repeat(100) + "$乙", 5, "甲甲…"],
    ["an escaped dollar opens nothing", "甲\\$1 与 $x$ 乙乙乙", 6, "甲\\$1 与…"],
    ["a cut inside \\( \\) takes the formula whole", "甲甲\\(x^2+y^2\\)乙", 5, "甲甲\\(x^2+y^2\\)…"],
    ["a cut inside \\[ \\] takes the formula whole", "甲甲\\[x^2+y^2\\]乙", 5, "甲甲\\[x^2+y^2\\]…"],
    ["a cut inside a command's argument takes the command whole", "甲\\textbf{重点内容}乙乙", 4, "甲\\textbf{重点内容}…"],
    ["a dollar that never closes keeps the rest as text, nothing cut", "甲甲$x 乙乙", 4, "甲甲$x 乙乙"],
  ])("%s", (_, stem, max, shown) => {
    expect(cutStem(stem, max)).toBe(shown);
  });

  it.each([
    ["/home/t/扫描/fig2.png", "fig2.png"],
    ["函数.docx", "函数.docx"],
    ["a.tex#L1-L3", "a.tex#L1-L3"],
    ["https://example.org/lessons/one.html", "https://example.org/lessons/one.html"],
  ])("the reference %s is shown as %s", (ref, shown) => {
    expect(shownRef(ref)).toBe(shown);
  });

  it("names a staged picture apart from the words around it", () => {
    const name = "import-" + "ab".repeat(32) + ".png";
    expect(pictureMentions(`图片 ${name} 未绑定；import-short.png 不算`)).toEqual([
      { text: "图片 " },
      { picture: name },
      { text: " 未绑定；import-short.png 不算" },
    ]);
  });
});

describe("failed pages", () => {
  it.each([
    [[1, 2, 3], "1–3"],
    [[5, 1, 2, 3, 9, 8], "1–3、5、8–9"],
    [[4], "4"],
    [[2, 2, 3], "2–3"],
  ])("%j as %s", (pages, text) => expect(pageRanges(pages)).toBe(text));

  const page = (job: string, index: number, code: string | null) =>
    item(null, { id: `ocr-page:${job}:${index}`, job_id: job, page_index: index, error: code ? { code, message: "超时", retryable: true, attempts: 0 } : null });

  it("groups pages of one job with one error; a group of one and pages without error stay rows", () => {
    const rows = failedPageRows([page("j", 0, "E-T"), page("j", 1, "E-T"), page("j", 2, "E-T"), page("k", 0, "E-T"), page("j", 5, null), page("j", 6, "E-U")]);
    expect(rows.map((r) => (r.kind === "group" ? ["group", r.jobId, r.pages] : ["page", r.item.id]))).toEqual([
      ["group", "j", [1, 2, 3]],
      ["page", "ocr-page:k:0"],
      ["page", "ocr-page:j:5"],
      ["page", "ocr-page:j:6"],
    ]);
  });

  it.each([
    ["E-CMD-OCR-RUNNER-LEASE-LOST: gone", "leaseLost"],
    ["E-CMD-OCR-PAGE-LEASE: held", "alreadyRunning"],
    ["E-CMD-OCR-LEASE-EXPIRED", "unknown"],
    ["E-CMD-OCR-AI-BUDGET: 40 pages", "budgetExhausted"],
    ["E-CMD-OCR-TIMEOUT: slow", "ocrTimeout"],
    ["E-CMD-OCR-AI-SPLIT: E-EXT-AI-401", "aiKeyInvalid"],
    ["E-CMD-OCR-AI-SPLIT: E-EXT-AI-QUOTA", "aiQuota"],
    ["E-CMD-OCR-AI_SPLIT: E-EXT-AI-NETWORK", "network"],
    ["E-CMD-OCR-AI-SPLIT: Invalid API key", "aiKeyInvalid"],
    ["E-CMD-OCR-AI-SPLIT: rate limit hit", "aiQuota"],
    ["E-CMD-OCR-AI-SPLIT: model refused", "aiSplitFailed"],
    ["E-CMD-OCR-PROVIDER: 429 and 401", "ocrQuota"],
    ["E-CMD-OCR-COVERAGE: unauthorized", "ocrKeyInvalid"],
    ["E-CMD-OCR-PROVIDER: connection reset", "network"],
    ["E-CMD-OCR-RESULT: no content_list", "ocrResultUnreadable"],
    ["E-CMD-OCR-RESULT: status 4010", "unknown"],
    ["something else", "unknown"],
  ])("%s is %s", (text, reason) => expect(classifyOcrFailure(text)).toBe(reason));
});

describe("review run", () => {
  const q = ["pending:a", "pending:b", "pending:c", "pending:d"];
  const outcomes = (r: ReviewRun) => r.processed;

  it("moves to the next unprocessed item, wraps to the start and ends the round", () => {
    let r = startRun(q, "pending:c");
    expect(r.currentId).toBe("pending:c");
    r = afterAction(r, "approved");
    expect(r.currentId).toBe("pending:d");
    r = afterAction(r, "skipped");
    expect(r.currentId).toBe("pending:a");
    r = afterAction(r, "discarded");
    r = afterAction(r, "skipped");
    expect(r.currentId).toBeNull();
    expect(counts(r)).toEqual({ approved: 1, discarded: 1, skipped: 2, resplit: 0 });
    expect(skippedStill(r, ["pending:b"])).toEqual(["pending:b"]);
  });

  it("marks removed items with the outcome unless settled, and ignores ids outside the queue", () => {
    let r = startRun(q);
    r = afterAction(r, "approved");
    r = afterAction(r, "skipped");
    expect(r.currentId).toBe("pending:c");
    r = afterAction(r, "resplit", ["a", "b", "d", "zz"]);
    expect(outcomes(r)).toEqual({ "pending:a": "approved", "pending:b": "resplit", "pending:c": "resplit", "pending:d": "resplit" });
    expect(r.currentId).toBeNull();
  });

  it("steps over processed items and stays at either end", () => {
    let r = afterAction(startRun(q, "pending:b"), "skipped");
    expect(r.currentId).toBe("pending:c");
    expect(step(r, -1).currentId).toBe("pending:a");
    r = step(step(r, 1), 1);
    expect(r.currentId).toBe("pending:d");
    expect(step(startRun(q), -1).currentId).toBe("pending:a");
    expect(startRun([]).currentId).toBeNull();
  });

  it("an action on a processed item changes nothing", () => {
    const r = afterAction(startRun(q), "approved");
    const back = { ...r, currentId: "pending:a" };
    expect(afterAction(back, "discarded")).toBe(back);
  });
});

describe("selection after a page is recognised again", () => {
  const listed = (...ids: string[]) => ids.map((id) => item(candidate({ item_id: id, source_type: "ocr" })));
  it.each<[string, InboxItem[], string | null]>([
    ["the item the teacher was on, still listed", listed("new1", "old", "new2"), "pending:old"],
    ["else the page's first new candidate", listed("other", "new2", "new1"), "pending:new1"],
    ["the first new one the list holds", listed("other", "new2"), "pending:new2"],
    ["nothing when none of them is listed", listed("other"), null],
  ])("%s", (_, items, expected) => expect(selectionAfterRecognize(items, "pending:old", ["new1", "new2"])).toBe(expected));
});

describe("region", () => {
  it.each([
    ["either way round", drawn(0.6, 0.7, 0.2, 0.1), { x: 0.2, y: 0.1, width: 0.4, height: 0.6 }],
    ["a point is at least 0.01 wide", drawn(0.5, 0.5, 0.5, 0.5), { x: 0.5, y: 0.5, width: 0.01, height: 0.01 }],
    ["a start at the far edge", drawn(1, 1, 1, 1), { x: 0.99, y: 0.99, width: 0.01, height: 0.01 }],
    ["rounded to 12 decimals", drawn(0.1, 0.2, 0.3, 0.7), { x: 0.1, y: 0.2, width: 0.2, height: 0.5 }],
    ["moved stays inside", moved({ x: 0.5, y: 0.5, width: 0.4, height: 0.4 }, 0.3, -0.7), { x: 0.6, y: 0, width: 0.4, height: 0.4 }],
    ["resized past its opposite corner", resized({ x: 0.2, y: 0.2, width: 0.4, height: 0.4 }, "nw", 0.9, 0.1), { x: 0.59, y: 0.1, width: 0.01, height: 0.5 }],
    ["resized beyond the image", resized({ x: 0.2, y: 0.2, width: 0.4, height: 0.4 }, "se", 1.4, 0.3), { x: 0.2, y: 0.2, width: 0.8, height: 0.1 }],
  ])("%s", (_, got, expected) => {
    expect(got).toEqual(expected);
    expect(isValidRegion(got)).toBe(true);
  });

  it.each([
    [{ x: 0, y: 0, width: 1, height: 1 }, true],
    [{ x: -0.01, y: 0, width: 0.5, height: 0.5 }, false],
    [{ x: 0, y: 0, width: 0.009, height: 0.5 }, false],
    [{ x: 0.6, y: 0, width: 0.5, height: 0.5 }, false],
    [{ x: 0, y: Number.NaN, width: 0.5, height: 0.5 }, false],
  ])("%j valid: %s", (r, valid) => expect(isValidRegion(r)).toBe(valid));
});
