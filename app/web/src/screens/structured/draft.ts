// A question text read into a form-shaped draft, and the draft written back
// into a text. Only texts whose body can be rebuilt without loss are read;
// every other text keeps its source and the reason why.
import { blankComments, findEnv, parseQuestion, readMeta, unquote, type Kind } from "../question/record";
import { CLOSE_META, OPEN_META, writeScalar } from "../editor/metaWriter";

export type DraftKind = "choice" | "judge" | "fill" | "solve" | "material";
export type SubKind = "choice" | "judge" | "fill" | "solve";

export interface Option {
  text: string;
  correct: boolean;
}

// The pieces of a question body in the order they stand in the source.
export type Part =
  | { type: "text"; text: string }
  | { type: "blank"; command: string; answer: string }
  | { type: "judge"; value: boolean }
  | { type: "choices"; options: Option[] }
  | { type: "solution"; text: string };

export interface SubDraft {
  kind: SubKind;
  parts: Part[];
  // The text between this sub-question and the next one (or the end of the body).
  after: string;
}

export interface TextAnalysis {
  label: string;
  content: string;
}

export interface Draft {
  kind: DraftKind;
  type: string;
  subject: string;
  // The main question's parts; for material questions its stem only.
  parts: Part[];
  mode: "single" | "multi";
  solution: string;
  problems: SubDraft[];
  analyses: TextAnalysis[];
  // The source around the rebuilt pieces, and the META values as read there.
  prefix: string;
  read: { type: string; subject: string };
  rest: string;
}

export type ReadResult = { ok: true; draft: Draft } | { ok: false; reason: string };

const ZWSP = "\u200b";
const BLANK = /\\fillin(\*?)(?:\[([^\]]*)\])?/g;
const JUDGE = /\\paren\[\\(true|false)\]/g;
const ANALYSIS = /^\\iffalse %%ANALYSIS:(text|audio|video)(?::(\S+))?[^\n]*\n([\s\S]*?)\\fi/gm;

export const REASONS = {
  oneQuestion: "正文必须恰好包含一个 question 环境",
  unreadable: "无法解析 question 环境",
  bodyComment: "正文含注释，保留源码模式",
  solutionComment: "解答含注释，保留源码模式",
  textAnalysesOnly: "仅支持文本解析块",
  duplicateAnalysis: "存在重复的解析标签（同一 type:label 组合），保留源码模式手动修复",
  oneChoices: "选择题必须恰好包含一个 choices 环境",
  solveNeedsSolution: "解答题需要非空 solution 环境",
  nestedMaterial: "材料题含嵌套或多重答案环境，保留源码模式",
  unsupported: (type: string) => `题型「${type || "未标注"}」的正文里没有选项、填空、判断或解答，暂不支持结构化编辑`,
  choicesOutside: (type: string) => `题型为「${type}」，但选项不在 choices 环境里，暂不支持结构化编辑`,
  reparse: (reparsed: string, draft: string) => `结构化序列化校验失败：题型 ${reparsed} !== ${draft}`,
  serialise: "序列化失败，已切换源码模式",
};

export function optionLetter(i: number): string {
  return i < 26 ? String.fromCharCode(65 + i) : "#" + (i + 1);
}

function metaEnd(text: string): number {
  const start = text.indexOf(OPEN_META);
  if (start < 0) return 0;
  const end = text.indexOf(CLOSE_META, start + OPEN_META.length);
  return end < 0 ? 0 : end + CLOSE_META.length;
}

function hasComment(raw: string): boolean {
  return blankComments(raw) !== raw;
}

function count(text: string, needle: string): number {
  return text.split(needle).length - 1;
}

// Text runs, blanks and judge marks of a stretch without environments.
function inlineParts(text: string): Part[] {
  const out: Part[] = [];
  const re = new RegExp(`${BLANK.source}|${JUDGE.source}`, "g");
  let at = 0;
  for (let m; (m = re.exec(text)); ) {
    out.push({ type: "text", text: text.slice(at, m.index) });
    if (m[0].startsWith("\\fillin")) out.push({ type: "blank", command: "\\fillin" + m[1], answer: m[2] ?? "" });
    else out.push({ type: "judge", value: m[3] === "true" });
    at = m.index + m[0].length;
  }
  out.push({ type: "text", text: text.slice(at) });
  return out;
}

function readOptions(inner: string): Option[] {
  return inner
    .split(/\\item(?![a-zA-Z])/)
    .slice(1)
    .map((p) => {
      const correct = p.startsWith("*");
      return { text: (correct ? p.slice(1) : p).trim(), correct };
    });
}

// A body cut at its choices and solution environments.
function partsOf(body: string): Part[] {
  const out: Part[] = [];
  let at = 0;
  for (;;) {
    const c = findEnv(body, "choices", at);
    const s = findEnv(body, "solution", at);
    const next = c && (!s || c.start < s.start) ? { env: c, name: "choices" as const } : s ? { env: s, name: "solution" as const } : null;
    if (!next) break;
    out.push(...inlineParts(body.slice(at, next.env.start)));
    const inner = body.slice(next.env.innerStart, next.env.innerEnd);
    out.push(next.name === "choices" ? { type: "choices", options: readOptions(inner) } : { type: "solution", text: inner.trim() });
    at = next.env.end;
  }
  out.push(...inlineParts(body.slice(at)));
  return tidy(out);
}

// Runs next to each other joined; a run is trimmed of blank lines where it
// meets an environment or an end of the body.
function tidy(parts: Part[]): Part[] {
  const out: Part[] = [];
  for (const p of parts) {
    const last = out[out.length - 1];
    if (p.type === "text" && last?.type === "text") last.text += p.text;
    else out.push(p.type === "text" ? { ...p } : p);
  }
  if (out[0]?.type !== "text") out.unshift({ type: "text", text: "" });
  const isBlock = (p: Part | undefined) => !p || p.type === "choices" || p.type === "solution";
  return out.map((p, i) => {
    if (p.type !== "text") return p;
    let text = p.text;
    if (isBlock(out[i - 1])) text = text.replace(/^\s*\n/, "");
    if (isBlock(out[i + 1])) text = text.replace(/\n\s*$/, "");
    return { ...p, text };
  });
}

function kindOfParts(parts: Part[]): Kind {
  if (parts.some((p) => p.type === "choices")) return "choice";
  if (parts.some((p) => p.type === "judge")) return "judge";
  if (parts.some((p) => p.type === "blank")) return "fill";
  if (parts.some((p) => p.type === "solution" && p.text !== "")) return "solve";
  return "unknown";
}

export function readDraft(text: string): ReadResult {
  const bodyStart = metaEnd(text);
  const after = text.slice(bodyStart);
  const blanked = blankComments(after);
  if (count(blanked, "\\begin{question}") !== 1) return { ok: false, reason: REASONS.oneQuestion };
  const q = findEnv(blanked, "question");
  if (!q) return { ok: false, reason: REASONS.unreadable };
  const body = after.slice(q.innerStart, q.innerEnd);
  if (hasComment(body)) return { ok: false, reason: REASONS.bodyComment };

  const tail = after.slice(q.end);
  const sol = findEnv(blankComments(tail), "solution");
  const solutionRaw = sol ? tail.slice(sol.innerStart, sol.innerEnd) : "";
  if (hasComment(solutionRaw)) return { ok: false, reason: REASONS.solutionComment };

  const analyses: TextAnalysis[] = [];
  const labels = new Set<string>();
  for (const m of tail.matchAll(ANALYSIS)) {
    if (m[1] !== "text") return { ok: false, reason: REASONS.textAnalysesOnly };
    const label = m[2] ?? "";
    if (labels.has(label)) return { ok: false, reason: REASONS.duplicateAnalysis };
    labels.add(label);
    analyses.push({ label, content: m[3].trim().replaceAll("\\" + ZWSP + "fi", "\\fi") });
  }
  let rest = tail.replace(ANALYSIS, "");
  if (sol) {
    const s = findEnv(rest, "solution");
    if (s) rest = rest.slice(0, s.start) + rest.slice(s.end);
  }

  const meta = readMeta(text);
  const draft: Draft = {
    kind: "choice",
    type: unquote(meta.get("type") ?? ""),
    subject: unquote(meta.get("subject") ?? ""),
    parts: [],
    mode: "single",
    solution: solutionRaw.trim(),
    problems: [],
    analyses,
    prefix: text.slice(0, bodyStart) + after.slice(0, q.start),
    read: { type: unquote(meta.get("type") ?? ""), subject: unquote(meta.get("subject") ?? "") },
    rest: rest.trim(),
  };

  const problems: { start: number; end: number; inner: string }[] = [];
  for (let e = findEnv(body, "problem"); e; e = findEnv(body, "problem", e.end))
    problems.push({ start: e.start, end: e.end, inner: body.slice(e.innerStart, e.innerEnd) });
  if (problems.length) {
    draft.kind = "material";
    draft.parts = [{ type: "text", text: trimBlock(body.slice(0, problems[0].start)) }];
    for (let i = 0; i < problems.length; i++) {
      const p = problems[i];
      if (p.inner.includes("\\begin{problem}") || count(p.inner, "\\begin{choices}") > 1 || count(p.inner, "\\begin{solution}") > 1)
        return { ok: false, reason: REASONS.nestedMaterial };
      const parts = partsOf(p.inner);
      const kind = kindOfParts(parts);
      draft.problems.push({
        kind: kind === "unknown" || kind === "material" ? "solve" : kind,
        parts,
        after: trimBlock(body.slice(p.end, i + 1 < problems.length ? problems[i + 1].start : body.length)),
      });
    }
    return { ok: true, draft };
  }

  const kind = parseQuestion(text).kind;
  if (kind === "choice") {
    if (count(body, "\\begin{choices}") !== 1) return { ok: false, reason: REASONS.oneChoices };
  } else if (kind === "unknown" && /解答/.test(draft.type)) {
    return { ok: false, reason: REASONS.solveNeedsSolution };
  } else if (kind === "unknown" && /选/.test(draft.type)) {
    return { ok: false, reason: REASONS.choicesOutside(draft.type) };
  } else if (kind !== "judge" && kind !== "fill" && kind !== "solve") {
    return { ok: false, reason: REASONS.unsupported(draft.type) };
  }
  draft.kind = kind;
  draft.parts = partsOf(body);
  const options = choicesOf(draft.parts);
  draft.mode = (options && options.filter((o) => o.correct).length > 1) || /多选/.test(draft.type) ? "multi" : "single";
  return { ok: true, draft };
}

function trimBlock(text: string): string {
  return text.replace(/^\s*\n/, "").replace(/\n\s*$/, "");
}

export function choicesOf(parts: Part[]): Option[] | null {
  const c = parts.find((p) => p.type === "choices");
  return c && c.type === "choices" ? c.options : null;
}

// The answer value of the META block that the draft implies.
export function draftAnswer(d: Draft): string | null {
  if (d.kind === "choice") {
    const options = choicesOf(d.parts) ?? [];
    return "[" + options.flatMap((o, i) => (o.correct ? [optionLetter(i)] : [])).join(", ") + "]";
  }
  if (d.kind === "judge") {
    const j = d.parts.find((p) => p.type === "judge");
    return j && j.type === "judge" && j.value ? "true" : "false";
  }
  if (d.kind === "fill")
    return "[" + d.parts.flatMap((p) => (p.type === "blank" ? [JSON.stringify(p.answer)] : [])).join(", ") + "]";
  return null;
}

function writeParts(parts: Part[], withSolution: boolean): string {
  let out = "";
  const block = (s: string) => {
    if (out !== "" && !out.endsWith("\n")) out += "\n";
    out += s + "\n";
  };
  for (const p of parts) {
    if (p.type === "text") {
      out += p.text;
    } else if (p.type === "blank") out += p.command + (p.answer !== "" ? `[${p.answer}]` : "");
    else if (p.type === "judge") out += `\\paren[\\${p.value ? "true" : "false"}]`;
    else if (p.type === "choices")
      block(["\\begin{choices}", ...p.options.map((o) => `\\item${o.correct ? "*" : ""} ${o.text}`.trimEnd()), "\\end{choices}"].join("\n"));
    else if (withSolution && p.text.trim() !== "") block(`\\begin{solution}\n${p.text.trim()}\n\\end{solution}`);
  }
  return out.replace(/\n$/, "");
}

function escapeAnalysis(content: string): string {
  return content.replaceAll("\\fi", "\\" + ZWSP + "fi");
}

// Each key → value of the META block set; a missing key is added before the closing marker.
export function setMetaValues(text: string, values: [string, string][]): string {
  let start = text.indexOf(OPEN_META);
  let end = start < 0 ? -1 : text.indexOf(CLOSE_META, start);
  if (start < 0 || end < 0) {
    text = `${OPEN_META} v=0.1\n${CLOSE_META}\n\n` + text;
    start = 0;
    end = text.indexOf(CLOSE_META);
  }
  let block = text.slice(start, end);
  for (const [key, value] of values) {
    const line = new RegExp(`^%%\\s*${key.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}:.*$`, "m");
    const written = `%% ${key}: ${value}`;
    if (line.test(block)) block = block.replace(line, () => written);
    else block = block.replace(/\n?$/, () => "\n" + written + "\n");
  }
  return text.slice(0, start) + block + text.slice(end);
}

export function writeDraft(d: Draft): string {
  const meta: [string, string][] = [];
  // Unchanged values keep their line, note and quoting included.
  if (d.type !== d.read.type && d.type.trim() !== "") meta.push(["type", writeScalar(d.type)]);
  if (d.subject !== d.read.subject && d.subject.trim() !== "") meta.push(["subject", writeScalar(d.subject)]);
  const answer = draftAnswer(d);
  if (answer !== null) meta.push(["answer", answer]);
  const prefix = setMetaValues(d.prefix, meta);

  let body: string;
  if (d.kind === "material") {
    const stem = writeParts(d.parts, false);
    let joined = stem === "" ? "" : stem + "\n";
    for (const p of d.problems) {
      joined += `\\begin{problem}\n${writeParts(p.parts, true)}\n\\end{problem}\n`;
      if (p.after.trim() !== "") joined += p.after + "\n";
    }
    body = joined.replace(/\n$/, "");
  } else {
    body = writeParts(d.parts, true);
  }
  let out = prefix + `\\begin{question}\n${body}\n\\end{question}\n`;
  if (d.solution.trim() !== "") out += `\\begin{solution}\n${d.solution.trim()}\n\\end{solution}\n`;
  for (const a of d.analyses) {
    if (a.label.trim() === "" && a.content.trim() === "") continue;
    out += `\\iffalse %%ANALYSIS:text${a.label.trim() ? ":" + a.label.trim() : ""}\n${escapeAnalysis(a.content.trim())}\n\\fi\n`;
  }
  if (d.rest !== "") out += d.rest + "\n";
  return out;
}

export type WriteResult = { ok: true; text: string } | { ok: false; error: string };

// The draft written and read back: a kind that changed on the way is a failure.
export function writeChecked(d: Draft): WriteResult {
  try {
    const text = writeDraft(d);
    const reparsed = parseQuestion(text).kind;
    if (reparsed !== d.kind) return { ok: false, error: REASONS.reparse(reparsed, d.kind) };
    return { ok: true, text };
  } catch (e) {
    const message = e instanceof Error ? e.message : "";
    return { ok: false, error: message || REASONS.serialise };
  }
}

// Problems with the analyses' labels that keep the draft from being saved.
export function labelProblem(analyses: readonly TextAnalysis[]): "space" | "duplicate" | null {
  if (analyses.some((a) => /\s/.test(a.label))) return "space";
  const seen = new Set<string>();
  for (const a of analyses) {
    if (seen.has(a.label.trim())) return "duplicate";
    seen.add(a.label.trim());
  }
  return null;
}

// The stem of the draft: the main question's first text run.
export function draftStem(d: Draft): string {
  const first = d.parts[0];
  return first?.type === "text" ? first.text : "";
}

// The edits of the form that are more than setting one field.

// Marking an option: in a single-choice draft the mark moves, else it toggles.
export function markOption(options: readonly Option[], index: number, on: boolean, mode: "single" | "multi"): Option[] {
  return options.map((o, i) =>
    mode === "single" ? { ...o, correct: on ? i === index : i === index ? false : o.correct } : i === index ? { ...o, correct: on } : o,
  );
}

export function newProblem(kind: SubKind): SubDraft {
  const text = (t = ""): Part => ({ type: "text", text: t });
  const solution: Part = { type: "solution", text: "" };
  const parts: Record<SubKind, Part[]> = {
    choice: [
      text(),
      {
        type: "choices",
        options: [
          { text: "", correct: true },
          { text: "", correct: false },
        ],
      },
      solution,
    ],
    judge: [text(), { type: "judge", value: false }, solution],
    fill: [text(), { type: "blank", command: "\\fillin", answer: "" }, text(), solution],
    solve: [text(), solution],
  };
  return { kind, parts: parts[kind], after: "\n" };
}

// A sub-question removed; the text after it joins the one before it (or the stem).
export function removeProblem(d: Draft, index: number): Draft {
  if (d.problems.length <= 1) return d;
  const gone = d.problems[index];
  const problems = d.problems.filter((_, i) => i !== index);
  const carried = gone.after.trim();
  let parts = d.parts;
  if (carried !== "") {
    if (index > 0) {
      const prev = problems[index - 1];
      problems[index - 1] = { ...prev, after: prev.after.trim() === "" ? carried : prev.after.replace(/\s*$/, "") + "\n" + carried };
    } else {
      const stem = draftStem(d);
      parts = [{ type: "text", text: stem.trim() === "" ? carried : stem.replace(/\s*$/, "") + "\n" + carried }, ...d.parts.slice(1)];
    }
  }
  return { ...d, parts, problems };
}

// A sub-question's solution text; a part for it is added when the source had none.
export function withSolution(parts: readonly Part[], text: string): Part[] {
  const i = parts.findIndex((p) => p.type === "solution");
  if (i >= 0) return parts.map((p, j) => (j === i ? { type: "solution", text } : p));
  return [...parts, { type: "solution", text }];
}
