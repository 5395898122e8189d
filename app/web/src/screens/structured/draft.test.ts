import { describe, expect, it } from "vitest";
import { parseQuestion, readMeta } from "../question/record";
import {
  REASONS,
  choicesOf,
  markOption,
  newProblem,
  readDraft,
  removeProblem,
  writeChecked,
  writeDraft,
  type Draft,
  type Part,
} from "./draft";

const META = (type: string, answer?: string) =>
  `%%LORVIX-META v=0.1\n%% id: q1\n%% type: ${type}\n%% subject: 数学 # 学科\n${answer ? `%% answer: ${answer}\n` : ""}%% tags: [函数, 二次]\n%%END-META\n\n`;

const CHOICE =
  META("单选题", "[B]") +
  "\\begin{question}\n函数 $f(x)=x^2$ 的最小值是\n\\begin{choices}\n  \\item $-1$\n  \\item* $0$\n  \\item $1$\n\\end{choices}\n\\end{question}\n" +
  "\\begin{solution}\n配方即得。\n\\end{solution}\n" +
  "\\iffalse %%ANALYSIS:text:张老师\n先看对称轴。\n\\fi\n";
const JUDGE = META("判断题", "true") + "\\begin{question}\n空集是任何集合的子集\\paren[\\true]。\n\\end{question}\n";
const FILL = META("填空题", '["2", "3"]') + "\\begin{question}\n$1+1=$\\fillin[2]，$1+2=$\\fillin*[3]。\n\\end{question}\n";
const SOLVE = META("解答题") + "\\begin{question}\n求 $\\int_0^1 x\\,dx$。\n\\end{question}\n\\begin{solution}\n$\\frac12$\n\\end{solution}\n";
const MATERIAL =
  META("材料题") +
  "\\begin{question}\n阅读材料。\n" +
  "\\begin{problem}\n第一问\n\\begin{choices}\n\\item* 甲\n\\item 乙\n\\end{choices}\n\\end{problem}\n补充一\n" +
  "\\begin{problem}\n第二问\\paren[\\false]\n\\end{problem}\n补充二\n" +
  "\\begin{problem}\n第三问 \\fillin[七]\n\\begin{solution}\n因为七。\n\\end{solution}\n\\end{problem}\n\\end{question}\n";

function draftOf(text: string): Draft {
  const r = readDraft(text);
  if (!r.ok) throw new Error(r.reason);
  return r.draft;
}

// What the display reads of a question: the shape a write-back must keep.
function shape(text: string) {
  const r = parseQuestion(text);
  const sub = (q: typeof r | (typeof r.problems)[number]) => ({
    kind: q.kind,
    stem: q.stem,
    choices: q.choices,
    blanks: q.blanks,
    judge: q.judge,
    solution: q.solution,
  });
  return {
    ...sub(r),
    id: r.id,
    type: r.type,
    subject: r.subject,
    tags: r.tags,
    problems: r.problems.map(sub),
    analysis: r.analysis,
  };
}

function edit(d: Draft, f: (parts: Part[]) => Part[]): Draft {
  return { ...d, parts: f(structuredClone(d.parts)) };
}

describe("structured round trip", () => {
  it.each([
    ["choice", CHOICE],
    ["judge", JUDGE],
    ["fill", FILL],
    ["solve", SOLVE],
    ["material", MATERIAL],
  ])("%s: an untouched draft reads back as the source did", (kind, text) => {
    const d = draftOf(text);
    expect(d.kind).toBe(kind);
    const out = writeChecked(d);
    expect(out.ok).toBe(true);
    if (!out.ok) return;
    expect(shape(out.text)).toEqual(shape(text));
    // Keys the form does not touch stay as they were, note and all.
    expect(out.text).toContain("%% subject: 数学 # 学科\n");
    expect(out.text).toContain("%% tags: [函数, 二次]\n");
    // Writing is stable.
    expect(writeDraft(draftOf(out.text))).toBe(out.text);
  });
});

describe("structured write-back per kind", () => {
  it("choice: options, marks and the answer key", () => {
    const d = draftOf(CHOICE);
    const multi = edit({ ...d, mode: "multi" }, (parts) =>
      parts.map((p) =>
        p.type === "choices" ? { ...p, options: [...markOption(p.options, 2, true, "multi"), { text: "$2$", correct: false }] } : p,
      ),
    );
    const out = writeChecked(multi);
    if (!out.ok) throw new Error(out.error);
    expect(readMeta(out.text).get("answer")).toBe("[B, C]");
    const r = parseQuestion(out.text);
    expect(r.choiceArity).toBe("multi");
    expect(r.choices.map((c) => c.text)).toEqual(["$-1$", "$0$", "$1$", "$2$"]);
  });

  it.each([
    ["single moves the mark", "single", [false, false, true]],
    ["multi keeps both", "multi", [false, true, true]],
  ] as const)("choice marks: %s", (_, mode, marks) => {
    const options = choicesOf(draftOf(CHOICE).parts)!;
    expect(markOption(options, 2, true, mode).map((o) => o.correct)).toEqual(marks);
  });

  it("judge: the mark after the stem and the answer key", () => {
    const d = edit(draftOf(JUDGE), (parts) => parts.map((p) => (p.type === "judge" ? { ...p, value: false } : p)));
    const out = writeChecked(d);
    if (!out.ok) throw new Error(out.error);
    expect(out.text).toContain("空集是任何集合的子集\\paren[\\false]。");
    expect(readMeta(out.text).get("answer")).toBe("false");
    expect(parseQuestion(out.text).judge).toBe(false);
  });

  it("fill: answers keep their blank commands; the answer key lists them as JSON strings", () => {
    const d = edit(draftOf(FILL), (parts) => parts.map((p) => (p.type === "blank" ? { ...p, answer: p.answer === "3" ? 'a"b' : p.answer } : p)));
    const out = writeChecked(d);
    if (!out.ok) throw new Error(out.error);
    expect(out.text).toContain('$1+1=$\\fillin[2]，$1+2=$\\fillin*[a"b]。');
    expect(readMeta(out.text).get("answer")).toBe('["2", "a\\"b"]');
    expect(parseQuestion(out.text).blanks).toEqual(["2", 'a"b']);
  });

  it("solve: a draft whose solution was emptied fails the re-parse check", () => {
    const out = writeChecked({ ...draftOf(SOLVE), solution: "  " });
    expect(out).toEqual({ ok: false, error: REASONS.reparse("unknown", "solve") });
  });

  it("material: added and removed sub-questions", () => {
    let d = draftOf(MATERIAL);
    expect(d.problems.map((p) => p.kind)).toEqual(["choice", "judge", "fill"]);
    d = removeProblem(d, 1);
    // The removed one's following text joins the first one's.
    expect(d.problems[0].after).toBe("补充一\n补充二");
    d = { ...d, problems: [...d.problems, newProblem("choice"), newProblem("fill")] };
    const out = writeChecked(d);
    if (!out.ok) throw new Error(out.error);
    const r = parseQuestion(out.text);
    expect(r.kind).toBe("material");
    expect(r.problems.map((p) => p.kind)).toEqual(["choice", "fill", "choice", "fill"]);
    expect(r.problems[1].solution).toBe("因为七。");
    expect(r.problems[2].choices).toEqual([
      { text: "", correct: true },
      { text: "", correct: false },
    ]);
    expect(out.text).toContain("\\end{problem}\n补充一\n补充二\n\\begin{problem}");
  });

  it("material: removing the first sub-question gives its following text to the stem", () => {
    const d = removeProblem(draftOf(MATERIAL), 0);
    expect(d.parts[0]).toEqual({ type: "text", text: "阅读材料。\n补充一" });
    expect(removeProblem(removeProblem(d, 0), 0).problems).toHaveLength(1);
  });

  it("analyses: labels and contents, a closing \\fi inside kept; empty ones dropped", () => {
    const d = draftOf(CHOICE);
    d.analyses = [...d.analyses, { label: "", content: "另法：\\fi 也能写" }, { label: "", content: "" }];
    const out = writeChecked(d);
    if (!out.ok) throw new Error(out.error);
    expect(parseQuestion(out.text).analysis).toEqual([
      { type: "text", label: "张老师", content: "先看对称轴。" },
      { type: "text", label: null, content: "另法：\\fi 也能写" },
    ]);
  });
});

describe("texts kept in source mode", () => {
  const q = (body: string, after = "") => META("单选题") + body + after;
  it.each([
    ["two questions", q("\\begin{question}\na\\paren[\\true]\n\\end{question}\n\\begin{question}\nb\n\\end{question}\n"), REASONS.oneQuestion],
    ["no question", META("单选题") + "只有文字\n", REASONS.oneQuestion],
    ["unclosed question", q("\\begin{question}\na\n"), REASONS.unreadable],
    ["a comment in the body", q("\\begin{question}\na % 注\\paren[\\true]\n\\end{question}\n"), REASONS.bodyComment],
    [
      "a comment in the solution",
      q("\\begin{question}\na\n\\end{question}\n", "\\begin{solution}\nx % y\n\\end{solution}\n"),
      REASONS.solutionComment,
    ],
    [
      "an audio analysis",
      q("\\begin{question}\na\\paren[\\true]\n\\end{question}\n", "\\iffalse %%ANALYSIS:audio\nx.mp3\n\\fi\n"),
      REASONS.textAnalysesOnly,
    ],
    [
      "two analyses without a label",
      q("\\begin{question}\na\\paren[\\true]\n\\end{question}\n", "\\iffalse %%ANALYSIS:text\nx\n\\fi\n\\iffalse %%ANALYSIS:text\ny\n\\fi\n"),
      REASONS.duplicateAnalysis,
    ],
    ["two choices", q("\\begin{question}\na\n\\begin{choices}\\item* x\\end{choices}\\begin{choices}\\item y\\end{choices}\n\\end{question}\n"), REASONS.oneChoices],
    ["a solve question without solution", META("解答题") + "\\begin{question}\n求证。\n\\end{question}\n", REASONS.solveNeedsSolution],
    ["an unknown kind", META("作文") + "\\begin{question}\n写一篇。\n\\end{question}\n", REASONS.unsupported("作文")],
    [
      "a choice type whose options are plain lines",
      META("单选题") + "\\begin{question}\n下列正确的是（ ）\nA. 甲 B. 乙\n\\end{question}\n",
      REASONS.choicesOutside("单选题"),
    ],
    [
      "a nested sub-question",
      q("\\begin{question}\nm\n\\begin{problem}\na\\begin{problem}b\\end{problem}\n\\end{problem}\n\\end{question}\n"),
      REASONS.nestedMaterial,
    ],
  ])("%s", (_, text, reason) => {
    expect(readDraft(text)).toEqual({ ok: false, reason });
  });

  it("a comment outside the body and the solution does not matter", () => {
    expect(readDraft(JUDGE.replace("\\begin{question}", "% 说明\n\\begin{question}")).ok).toBe(true);
  });
});
