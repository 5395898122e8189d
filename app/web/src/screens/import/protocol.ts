// The question-block text protocol that a teacher pastes from a language
// model: its parser, the mapping of a parsed question to a question source
// through the structured editor's serialiser, and the prompt that teaches it.
import { draftAnswer, writeDraft, type Draft, type Option, type Part } from "../structured/draft";
import { writeMetaBlock, type MetaForm } from "../editor/metaWriter";

export const BLOCK_START = "=== 题目开始 ===";
export const BLOCK_END = "=== 题目结束 ===";

const FIELDS = ["题干", "选项", "答案", "解析", "难度", "知识点", "年份", "分值", "来源"] as const;
type Field = (typeof FIELDS)[number];

export type ParseErrorCode =
  | "missing-content"
  | "invalid-difficulty"
  | "invalid-year"
  | "invalid-score"
  | "missing-block-end"
  | "duplicate-field"
  | "unknown-field"
  | "content-before-field"
  | "no-block";

export interface ParseError {
  line: number;
  code: ParseErrorCode;
  field?: string;
}

export interface ParsedQuestion {
  stem: string;
  options: string[];
  answer: string;
  analysis: string;
  difficulty?: number;
  points: string[];
  year?: string;
  score?: string;
  source?: string;
}

export interface ParseResult {
  questions: ParsedQuestion[];
  errors: ParseError[];
}

const LABEL = /^([\p{Script=Han}A-Za-z]{1,6})\s*[:：](.*)$/u;
const OPTION_LABEL = /^([A-Z])[.．、:：)）]\s*/;

interface Block {
  start: number;
  lines: Map<Field, string[]>;
  at: Map<Field, number>;
  current: Field | null;
}

export function parseProtocol(text: string): ParseResult {
  const questions: ParsedQuestion[] = [];
  const errors: ParseError[] = [];
  let block: Block | null = null;
  let sawStart = false;
  const lines = text.split(/\r?\n/);
  lines.forEach((raw, i) => {
    const n = i + 1;
    const line = raw.trim();
    if (line === BLOCK_START) {
      if (block) errors.push({ line: block.start, code: "missing-block-end" });
      block = { start: n, lines: new Map(), at: new Map(), current: null };
      sawStart = true;
      return;
    }
    if (!block) return;
    const b: Block = block;
    if (line === BLOCK_END) {
      const q = convert(b, errors);
      if (q) questions.push(q);
      block = null;
      return;
    }
    const label = LABEL.exec(line);
    const known = label && (FIELDS as readonly string[]).includes(label[1]) ? (label[1] as Field) : null;
    if (known) {
      const have = b.lines.get(known);
      if (have && known !== "选项" && have.some((l) => l !== "")) {
        errors.push({ line: n, code: "duplicate-field", field: known });
        b.current = null;
        return;
      }
      if (!have) {
        b.lines.set(known, []);
        b.at.set(known, n);
      }
      const rest = label![2].trim();
      if (rest !== "") b.lines.get(known)!.push(rest);
      b.current = known;
      return;
    }
    if (b.current) {
      b.lines.get(b.current)!.push(line);
      return;
    }
    if (line === "") return;
    if (label) errors.push({ line: n, code: "unknown-field", field: label[1] });
    else errors.push({ line: n, code: "content-before-field" });
  });
  if (block) errors.push({ line: (block as Block).start, code: "missing-block-end" });
  if (!sawStart) errors.push({ line: 0, code: "no-block" });
  return { questions, errors };
}

function convert(b: Block, errors: ParseError[]): ParsedQuestion | null {
  const text = (f: Field) => (b.lines.get(f) ?? []).join("\n").trim();
  const line = (f: Field) => b.at.get(f) ?? b.start;
  const stem = text("题干");
  if (stem === "") {
    errors.push({ line: b.start, code: "missing-content" });
    return null;
  }
  const q: ParsedQuestion = { stem, options: readOptions(b.lines.get("选项") ?? []), answer: text("答案"), analysis: text("解析"), points: [] };
  let ok = true;
  const difficulty = text("难度");
  if (difficulty !== "") {
    const v = /^\d+$/.test(difficulty) ? Number(difficulty) : NaN;
    if (!(v >= 0 && v <= 100)) {
      errors.push({ line: line("难度"), code: "invalid-difficulty" });
      ok = false;
    } else q.difficulty = v;
  }
  q.points = text("知识点")
    .split(/[、,，;；\n]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
  const year = text("年份");
  if (year !== "") {
    if (!/^\d+$/.test(year)) {
      errors.push({ line: line("年份"), code: "invalid-year" });
      ok = false;
    } else q.year = year;
  }
  const score = text("分值");
  if (score !== "") {
    if (!/^\d+(\.\d+)?$/.test(score)) {
      errors.push({ line: line("分值"), code: "invalid-score" });
      ok = false;
    } else q.score = score;
  }
  const source = text("来源");
  if (source !== "") q.source = source;
  return ok ? q : null;
}

// Lines that do not start with a label continue the option before them,
// once any line carries a label.
function readOptions(lines: readonly string[]): string[] {
  const present = lines.filter((l) => l !== "");
  if (!present.some((l) => OPTION_LABEL.test(l))) return present;
  const out: string[] = [];
  for (const l of present) {
    if (OPTION_LABEL.test(l) || out.length === 0) out.push(l);
    else out[out.length - 1] += "\n" + l;
  }
  return out;
}

export type MappingError = { index: number; kind: "range" | "repeat" | "other"; letters: string[] };
export type MappingResult = { ok: true; text: string } | { ok: false; error: MappingError };

const TRUE_WORDS = ["对", "正确", "是", "true", "t", "√", "✓"];
const FALSE_WORDS = ["错", "错误", "否", "false", "f", "×", "✗"];

function repeated(letters: readonly string[]): string[] {
  const seen = new Set<string>();
  const twice = new Set<string>();
  for (const l of letters) (seen.has(l) ? twice : seen).add(l);
  return [...twice];
}

// `index` counts from 1; `subject` is the workspace's current subject, if any.
export function mapQuestion(q: ParsedQuestion, index: number, subject: string | null): MappingResult {
  const fail = (kind: MappingError["kind"], letters: string[] = []): MappingResult => ({ ok: false, error: { index, kind, letters } });
  let kind: Draft["kind"];
  let type: string;
  let parts: Part[];
  let solution = "";
  if (q.options.length > 0) {
    const answer = q.answer.toUpperCase().trim();
    if (!/^[A-Z](?:[\s、,，]*[A-Z])*$/.test(answer)) return fail("other");
    const letters: string[] = answer.match(/[A-Z]/g) ?? [];
    const twice = repeated(letters);
    if (twice.length > 0) return fail("repeat", twice);
    const labelled = q.options.map((o, i) => {
      const m = OPTION_LABEL.exec(o);
      return m ? { letter: m[1], text: o.slice(m[0].length) } : { letter: String.fromCharCode(65 + i), text: o };
    });
    if (repeated(labelled.map((o) => o.letter)).length > 0) return fail("other");
    const beyond = letters.filter((l) => l.charCodeAt(0) - 65 >= q.options.length);
    if (beyond.length > 0) return fail("range", beyond);
    const options: Option[] = labelled.map((o) => ({ text: o.text, correct: letters.includes(o.letter) }));
    kind = "choice";
    type = letters.length > 1 ? "多选题" : "单选题";
    parts = [
      { type: "text", text: q.stem },
      { type: "choices", options },
    ];
  } else {
    const word = q.answer.trim().toLowerCase();
    if (TRUE_WORDS.includes(word) || FALSE_WORDS.includes(word)) {
      kind = "judge";
      type = "判断题";
      parts = [
        { type: "text", text: q.stem },
        { type: "judge", value: TRUE_WORDS.includes(word) },
      ];
    } else {
      kind = "solve";
      type = "解答题";
      parts = [{ type: "text", text: q.stem }];
      solution = q.answer;
    }
  }
  const draft: Draft = {
    kind,
    type,
    subject: subject ?? "",
    parts,
    mode: kind === "choice" && type === "多选题" ? "multi" : "single",
    solution,
    problems: [],
    analyses: q.analysis === "" ? [] : [{ label: "", content: q.analysis }],
    prefix: "",
    read: { type, subject: subject ?? "" },
    rest: "",
  };
  // The META writer's own order: the answer after the scalars, the points after it.
  const form: MetaForm = {
    scalars: {
      type,
      subject: subject ?? undefined,
      difficulty: q.difficulty === undefined ? undefined : String(q.difficulty),
      source: q.source,
      year: q.year,
      score: q.score,
    },
    answer: draftAnswer(draft) ?? undefined,
    lists: q.points.length > 0 ? { points: q.points } : {},
    extras: {},
  };
  draft.prefix = writeMetaBlock(form) + "\n\n";
  try {
    return { ok: true, text: writeDraft(draft) };
  } catch {
    return fail("other");
  }
}

export const PROTOCOL_PROMPT = [
  "请把下面的题目逐题整理成固定格式，严格按照以下规则输出，不要输出格式之外的文字。",
  "",
  "每道题使用一个题目块，块以开始标记开头、以结束标记结尾：",
  "=== 题目开始 ===",
  "题干: 题目正文（公式保留 LaTeX，可多行）",
  "选项:",
  "A. 选项内容（仅选择题，每行一个选项，保留 A. B. C. D. 标号）",
  "答案: 标准答案（选择题填字母）",
  "解析: 解题过程（可多行）",
  "难度: 0-100 的整数，可省略",
  "知识点: 用顿号分隔（也可一行一个），如 一元二次方程、平方根",
  "年份: 整数，可省略",
  "分值: 数字，可省略",
  "来源: 教材或试卷名，可省略",
  "=== 题目结束 ===",
  "",
  "注意：",
  "1. 不要在题干或解析正文中另起一行以「字段名:」开头，否则会被当作字段。",
  "2. 无法确定的可选字段直接省略整行。",
  "3. 多道题依次输出多个题目块。",
  "4. 判断题答案写「对」或「错」，也接受 正确/错误、是/否、true/false、√/✓/×/✗。",
  "",
  "待整理的题目：",
].join("\n");

export const protocolFileName = (n: number) => `protocol-import-${n}.tex`;
