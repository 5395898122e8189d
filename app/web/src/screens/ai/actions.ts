// The AI actions on one question: their prompts, the reading of the model's
// reply per purpose and the change each applied result makes to the source.
import { translate } from "../../texts/catalogue";
import { CLOSE_META, OPEN_META, writeList, writeScalar } from "../editor/metaWriter";
import type { QuestionRecord } from "../question/record";

export const PURPOSES = ["explain", "variant", "difficulty", "polish", "extract", "classify", "solve"] as const;
export type Purpose = (typeof PURPOSES)[number];

const JSON_ONLY = "只输出 JSON，不要输出其他内容：";

const TEMPLATES: Record<Purpose, string> = {
  explain: [
    "你是一位中国 K-12 经验丰富的{{subject}}教师。请为下面这道{{type}}题撰写详细解析（含解题思路 + 步骤 + 易错点 + 知识点）。",
    "",
    "题目：",
    "{{question}}",
    "",
    "参考答案：{{answer}}",
    "",
    "要求：",
    "- 解题思路清晰，分步骤",
    "- 数学公式用 LaTeX（$ 行内 / $$ 块）",
    "- 输出 markdown 格式",
    "- 不超过 300 字",
  ].join("\n"),
  variant: [
    "你是出题专家。基于下面这道{{subject}} {{type}}题，生成 1 道结构相同但数字/场景不同的变式题。",
    "",
    "原题：",
    "{{question}}",
    "",
    "要求：",
    "- 知识点完全相同",
    "- 难度相同（{{difficulty}}）",
    "- 输出 exam-zh .tex 格式（题干 + choices/fillin/solution）",
    "- 在末尾给出参考答案",
  ].join("\n"),
  difficulty: [
    "你是教育评测专家。请评估下面这道{{subject}}题对{{stage}}学生的难度（0-100 整数）。",
    "",
    "题目：",
    "{{question}}",
    "",
    "参考答案：{{answer}}",
    "",
    JSON_ONLY + '{"difficulty": 0-100 的整数, "reason": "一句话理由"}',
  ].join("\n"),
  polish: [
    "你是中文校对专家。检查下面文本的：错字 / 病句 / 数学公式格式 / 标点。",
    "",
    "文本：",
    "{{text}}",
    "",
    JSON_ONLY + '{"issues": [{"location": "行号", "type": "错字|病句|公式|标点", "original": "原文", "suggested": "建议"}]}',
  ].join("\n"),
  extract: [
    "你是教学专家。从下面 N 道题中提取共同的知识点（细到具体小节）。",
    "",
    "题目列表：",
    "{{questions}}",
    "",
    JSON_ONLY + '{"points": ["知识点1", "知识点2"]}',
  ].join("\n"),
  classify: [
    "你是教育分类专家。请为下面这道题推断学段、章节、知识点和难度（0-100 整数）。",
    "",
    "题目：",
    "{{question}}",
    "",
    "题型：{{type}}",
    "",
    "输出 JSON：",
    '{"stage": "如 高一/高二/高三/初中", "chapter": "如 集合与常用逻辑用语", "knowledge": "如 集合的概念", "difficulty": "0-100 整数", "reason": "一句话理由"}',
  ].join("\n"),
  solve: [
    "你是经验丰富的{{subject}}教师。请为下面这道{{type}}题撰写规范解答。",
    "",
    "题目：",
    "{{question}}",
    "",
    "要求：",
    "- 规范解答：分步骤写出完整解题过程",
    "- 解析思路：简述本题的切入点和解题策略",
    "- 核心知识点：列出本题涉及的关键知识点",
    "- 数学公式用 LaTeX（$ 行内 / $$ 块）",
    JSON_ONLY + '{"solution": "规范解答（markdown）", "analysis": "解析思路", "points": ["知识点1"]}',
  ].join("\n"),
};

// Placeholders in double braces; a missing or empty value becomes empty.
// Values are not scanned again, so a stem holding braces stays as it is.
export function fillTemplate(template: string, values: Readonly<Record<string, string | number | null | undefined>>): string {
  return template.replace(/\{\{(\w+)\}\}/g, (_, name: string) => {
    const v = values[name];
    return v === null || v === undefined ? "" : String(v);
  });
}

export function promptFor(purpose: Purpose, q: QuestionRecord, stage: string | null | undefined): string {
  return fillTemplate(TEMPLATES[purpose], {
    subject: q.subject,
    type: q.type,
    question: q.stem,
    answer: q.answerMeta,
    difficulty: q.difficulty,
    stage,
    text: q.stem,
    questions: q.stem,
  });
}

export class ReplyError extends Error {}

// The JSON of a reply: the first fenced block if any, else the whole reply;
// then from the first "{" to the last "}", else from "[" to "]".
export function jsonText(reply: string): string {
  const fence = /```(?:json)?[^\S\n]*\n?([\s\S]*?)```/i.exec(reply);
  const text = (fence ? fence[1] : reply).trim();
  const brace = [text.indexOf("{"), text.lastIndexOf("}")];
  if (brace[0] >= 0 && brace[1] > brace[0]) return text.slice(brace[0], brace[1] + 1);
  const bracket = [text.indexOf("["), text.lastIndexOf("]")];
  if (bracket[0] >= 0 && bracket[1] > bracket[0]) return text.slice(bracket[0], bracket[1] + 1);
  return text;
}

export function readJsonReply(reply: string): unknown {
  try {
    return JSON.parse(jsonText(reply));
  } catch (e) {
    throw new ReplyError(translate("ai:toast.replyUnreadable", { message: e instanceof Error ? e.message : String(e) }));
  }
}

export function checkDifficulty(v: unknown): number {
  if (typeof v !== "number" || !Number.isInteger(v) || v < 0 || v > 100)
    throw new ReplyError(translate("ai:toast.difficultyInvalid"));
  return v;
}

export interface PolishIssue {
  location: string;
  type: string;
  original: string;
  suggested: string;
}

export type ActionResult =
  | { purpose: "explain"; text: string }
  | { purpose: "variant"; text: string }
  | { purpose: "difficulty"; difficulty: number; reason: string }
  | { purpose: "polish"; issues: PolishIssue[] }
  | { purpose: "extract"; points: string[] }
  | { purpose: "classify"; stage: string; chapter: string; knowledge: string; difficulty: number; reason: string }
  | { purpose: "solve"; solution: string; analysis: string; points: string[] };

const str = (v: unknown) => (v === null || v === undefined ? "" : typeof v === "string" ? v : String(v));

function object(v: unknown): Record<string, unknown> {
  if (!v || typeof v !== "object" || Array.isArray(v))
    throw new ReplyError(translate("ai:toast.replyUnreadable", { message: "not an object" }));
  return v as Record<string, unknown>;
}

function textList(v: unknown): string[] {
  if (v === undefined || v === null) return [];
  if (!Array.isArray(v)) throw new ReplyError(translate("ai:toast.replyUnreadable", { message: "not a list" }));
  return v.map(str).map((s) => s.trim()).filter((s) => s !== "");
}

export function readReply(purpose: Purpose, reply: string): ActionResult {
  switch (purpose) {
    case "explain":
    case "variant":
      return { purpose, text: reply.trim() };
    case "difficulty": {
      const o = object(readJsonReply(reply));
      return { purpose, difficulty: checkDifficulty(o.difficulty), reason: str(o.reason) };
    }
    case "polish": {
      const parsed = readJsonReply(reply);
      const list = Array.isArray(parsed) ? parsed : object(parsed).issues;
      if (list !== undefined && !Array.isArray(list))
        throw new ReplyError(translate("ai:toast.replyUnreadable", { message: "issues is not a list" }));
      return {
        purpose,
        issues: (list ?? []).map((i) => {
          const o = object(i);
          return { location: str(o.location), type: str(o.type), original: str(o.original), suggested: str(o.suggested) };
        }),
      };
    }
    case "extract": {
      const parsed = readJsonReply(reply);
      return { purpose, points: textList(Array.isArray(parsed) ? parsed : object(parsed).points) };
    }
    case "classify": {
      const o = object(readJsonReply(reply));
      return {
        purpose,
        stage: str(o.stage).trim(),
        chapter: str(o.chapter).trim(),
        knowledge: str(o.knowledge).trim(),
        difficulty: checkDifficulty(o.difficulty),
        reason: str(o.reason),
      };
    }
    case "solve": {
      const o = object(readJsonReply(reply));
      return { purpose, solution: str(o.solution).trim(), analysis: str(o.analysis).trim(), points: textList(o.points) };
    }
  }
}

const ZWSP = "\u200B";

// A text analysis block without a label: replaced in place, else appended
// after one blank line.
export function putTextAnalysis(source: string, content: string): string {
  const block = "\\iffalse %%ANALYSIS:text\n" + content.trim().replaceAll("\\fi", "\\" + ZWSP + "fi") + "\n\\fi";
  const existing = /^\\iffalse %%ANALYSIS:text(?![:\w])[^\n]*\n[\s\S]*?\\fi/m.exec(source);
  if (existing) return source.slice(0, existing.index) + block + source.slice(existing.index + existing[0].length);
  return source.replace(/\s*$/, "") + "\n\n" + block + "\n";
}

// One line of the META block set to `value` (replacing the key's line, else
// added before the block's end). A source without a block gets one.
export function setMetaLine(source: string, key: string, value: string): string {
  const line = `%% ${key}: ${value}`;
  const start = source.indexOf(OPEN_META);
  const end = start < 0 ? -1 : source.indexOf(CLOSE_META, start + OPEN_META.length);
  if (start < 0 || end < 0) return `${OPEN_META} v=0.1\n${line}\n${CLOSE_META}\n\n${source}`;
  const block = source.slice(start, end);
  const re = new RegExp(`^%%\\s*${key}:.*$`, "m");
  const next = re.test(block) ? block.replace(re, () => line) : block.replace(/\n?$/, "\n") + line + "\n";
  return source.slice(0, start) + next + source.slice(end);
}

export type SourceChange = { kind: "save"; content: string } | { kind: "stage"; fileName: string; content: string } | null;

// What applying the result does: the new question source, a text to stage
// in the inbox, or nothing (polish only advises).
export function applyResult(r: ActionResult, id: string, source: string): SourceChange {
  switch (r.purpose) {
    case "explain":
      return { kind: "save", content: putTextAnalysis(source, r.text) };
    case "variant":
      return { kind: "stage", fileName: `ai-variant-${id}.tex`, content: r.text };
    case "difficulty":
      return { kind: "save", content: setMetaLine(source, "difficulty", String(r.difficulty)) };
    case "extract":
      return { kind: "save", content: setMetaLine(source, "points", writeList(r.points)) };
    case "classify": {
      let s = source;
      const chapter = r.stage ? `${r.stage}/${r.chapter}` : r.chapter;
      if (chapter) s = setMetaLine(s, "chapter", writeScalar(chapter));
      s = setMetaLine(s, "difficulty", String(r.difficulty));
      if (r.knowledge) s = setMetaLine(s, "points", writeList([r.knowledge]));
      return { kind: "save", content: s };
    }
    case "solve": {
      const text = `**规范解答**\n\n${r.solution}\n\n**解析思路**\n\n${r.analysis}`;
      return { kind: "save", content: setMetaLine(putTextAnalysis(source, text), "points", writeList(r.points)) };
    }
    case "polish":
      return null;
  }
}
