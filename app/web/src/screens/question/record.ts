// The interface's reading of a question source: the META block and the body
// structure. The backend's parser stays the authority; this record is only
// for display, search and filtering here.

export type Kind = "material" | "choice" | "judge" | "fill" | "solve" | "unknown";
export type Arity = "single" | "multi" | null;

export interface Choice {
  text: string;
  correct: boolean;
}

export interface SubQuestion {
  // The text outside the options and the solution, for lists and searches.
  stem: string;
  // Drawn around the options as the source has them: the text before
  // \begin{choices} and after \end{choices}; without these the stem comes first.
  lead?: string;
  afterChoices?: string;
  kind: Kind;
  choiceArity: Arity;
  choices: Choice[];
  blanks: string[];
  judge: boolean | null;
  solution: string | null;
}

export interface Analysis {
  type: "text" | "audio" | "video";
  label: string | null;
  content: string;
}

export interface QuestionRecord extends SubQuestion {
  id: string;
  type: string;
  subject: string;
  chapter: string | null;
  difficulty: number | null;
  pValue: number | null;
  points: string[];
  pointIds: string[];
  tags: string[];
  answerAlt: string[];
  answerSourcesName: string[];
  answerSourcesAnswer: string[];
  media: string[];
  source: string | null;
  year: number | null;
  score: number | null;
  status: string;
  answerMeta: string | null;
  problems: SubQuestion[];
  analysis: Analysis[];
  // The body as read (comments blanked), for the has-flags of the filters.
  body: string;
  raw: string;
}

export const KIND_LABELS: Record<Kind, string> = {
  choice: "选择",
  judge: "判断",
  fill: "填空",
  solve: "解答",
  material: "材料/复合",
  unknown: "未知",
};

const OPEN_META = "%%LORVIX-META";
const CLOSE_META = "%%END-META";
const ZWSP = "\u200b";

const restoreMarkers = (v: string) =>
  v.replaceAll("%%" + ZWSP + "LORVIX-META", OPEN_META).replaceAll("%%" + ZWSP + "END-META", CLOSE_META);

// The value up to its note: a "#" at the start or after a blank ends it,
// unless it lies in a quoted part.
export function cutNote(value: string): string {
  let quote: string | null = null;
  for (let i = 0; i < value.length; i++) {
    const c = value[i];
    if (quote) {
      if (quote === '"' && c === "\\" && (value[i + 1] === '"' || value[i + 1] === "\\")) i++;
      else if (c === quote) quote = null;
      continue;
    }
    if (c === '"' || c === "'") {
      const before = value.slice(0, i).replace(/[ \t]+$/, "");
      if (before === "" || /[,[:]$/.test(before)) {
        quote = c;
        continue;
      }
    }
    if (c === "#" && (i === 0 || value[i - 1] === " " || value[i - 1] === "\t")) return value.slice(0, i);
  }
  return value;
}

export function unquote(v: string): string {
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) return v.slice(1, -1).replace(/\\(["\\])/g, "$1");
  if (v.length >= 2 && v.startsWith("'") && v.endsWith("'")) return v.slice(1, -1);
  return v;
}

export function splitList(value: string): string[] {
  const v = value.trim();
  if (!(v.startsWith("[") && v.endsWith("]"))) return [unquote(v)];
  const inner = v.slice(1, -1);
  if (inner.trim() === "") return [];
  const items: string[] = [];
  let current = "";
  let quote: string | null = null;
  for (let i = 0; i < inner.length; i++) {
    const c = inner[i];
    if (quote) {
      current += c;
      if (quote === '"' && c === "\\" && i + 1 < inner.length) current += inner[++i];
      else if (c === quote) quote = null;
    } else if (c === ",") {
      items.push(current);
      current = "";
    } else {
      if ((c === '"' || c === "'") && current.trim() === "") quote = c;
      current += c;
    }
  }
  items.push(current);
  return items.map((s) => unquote(s.trim()));
}

// Key → raw value (note cut, trimmed, markers restored) of the META block.
export function readMeta(source: string): Map<string, string> {
  const out = new Map<string, string>();
  const start = source.indexOf(OPEN_META);
  if (start < 0) return out;
  const end = source.indexOf(CLOSE_META, start + OPEN_META.length);
  const block = source.slice(start, end < 0 ? source.length : end);
  for (const line of block.split(/\r?\n/)) {
    const m = /^%%\s*([^:\s]+):\s*(.*)$/.exec(line);
    if (!m || out.has(m[1])) continue;
    const value = cutNote(m[2]).trim();
    if (value === "") continue;
    out.set(m[1], restoreMarkers(value));
  }
  return out;
}

// Comments become spaces, so that positions stay; lrqtypst is kept whole.
export function blankComments(source: string): string {
  const keep: [number, number][] = [];
  const re = /\\begin\{lrqtypst\}[\s\S]*?\\end\{lrqtypst\}/g;
  for (let m; (m = re.exec(source)); ) keep.push([m.index, m.index + m[0].length]);
  let out = "";
  let k = 0;
  for (let i = 0; i < source.length; i++) {
    while (k < keep.length && keep[k][1] <= i) k++;
    if (k < keep.length && i >= keep[k][0]) {
      out += source.slice(i, keep[k][1]);
      i = keep[k][1] - 1;
      continue;
    }
    const c = source[i];
    if (c === "%") {
      let slashes = 0;
      for (let j = i - 1; j >= 0 && source[j] === "\\"; j--) slashes++;
      if (slashes % 2 === 0) {
        let j = i;
        while (j < source.length && source[j] !== "\n") j++;
        out += " ".repeat(j - i);
        i = j - 1;
        continue;
      }
    }
    out += c;
  }
  return out;
}

interface Env {
  start: number; // of \begin
  innerStart: number;
  innerEnd: number;
  end: number; // after \end{…}
}

// The environment `name` at or after `from`, nested ones of the same name matched.
export function findEnv(text: string, name: string, from = 0): Env | null {
  const open = `\\begin{${name}}`;
  const close = `\\end{${name}}`;
  const start = text.indexOf(open, from);
  if (start < 0) return null;
  let depth = 1;
  let i = start + open.length;
  while (depth > 0) {
    const o = text.indexOf(open, i);
    const c = text.indexOf(close, i);
    if (c < 0) return null;
    if (o >= 0 && o < c) {
      depth++;
      i = o + open.length;
    } else {
      depth--;
      i = c + close.length;
      if (depth === 0) return { start, innerStart: start + open.length, innerEnd: c, end: i };
    }
  }
  return null;
}

function allEnvs(text: string, name: string): Env[] {
  const out: Env[] = [];
  for (let e = findEnv(text, name); e; e = findEnv(text, name, e.end)) out.push(e);
  return out;
}

function removeEnv(text: string, name: string): string {
  for (let e = findEnv(text, name); e; e = findEnv(text, name, e.start)) text = text.slice(0, e.start) + text.slice(e.end);
  return text;
}

export function stemText(text: string): string {
  return text
    .replace(/\\paren\[\\true\]/g, "（ 对 ）")
    .replace(/\\paren\[\\false\]/g, "（ 错 ）")
    .replace(/\\paren(\[[^\]]*\])?/g, "（   ）")
    .replace(/\\fillin\*?(\[[^\]]*\])?/g, "＿＿＿")
    .replace(/\n{2,}/g, "\n")
    .trim();
}

function readChoices(body: string): Choice[] {
  const env = findEnv(body, "choices");
  if (!env) return [];
  const inner = body.slice(env.innerStart, env.innerEnd);
  const parts = inner.split(/\\item(?![a-zA-Z])/);
  return parts.slice(1).map((p) => {
    const correct = p.startsWith("*");
    return { text: (correct ? p.slice(1) : p).trim(), correct };
  });
}

function readBlanks(body: string): string[] {
  return [...body.matchAll(/\\fillin\*?\[([^\]]*)\]/g)].map((m) => m[1]);
}

// The first \paren[…] judges, as the index reads it: spaces around its
// \true or \false are allowed.
function readJudge(body: string): boolean | null {
  const open = body.indexOf("\\paren[");
  if (open === -1) return null;
  const close = body.indexOf("]", open);
  if (close === -1) return null;
  const arg = body.slice(open, close);
  return arg.includes("\\true") ? true : arg.includes("\\false") ? false : null;
}

function classify(body: string, choices: Choice[], judge: boolean | null, solution: string | null): Kind {
  if (choices.length) return "choice";
  if (judge !== null) return "judge";
  if (body.includes("\\fillin")) return "fill";
  if (solution) return "solve";
  return "unknown";
}

function arityOf(choices: Choice[]): Arity {
  const n = choices.filter((c) => c.correct).length;
  return n === 1 ? "single" : n >= 2 ? "multi" : null;
}

function solutionIn(text: string, from = 0): string | null {
  const env = findEnv(text, "solution", from);
  const s = env ? text.slice(env.innerStart, env.innerEnd).trim() : "";
  return s === "" ? null : s;
}

// The text outside the options and the solution, whole and split where the
// options stand.
function stemParts(body: string): Pick<SubQuestion, "stem" | "lead" | "afterChoices"> {
  const rest = removeEnv(body, "solution");
  const stem = stemText(removeEnv(rest, "choices"));
  const env = findEnv(rest, "choices");
  if (!env) return { stem, lead: stem, afterChoices: "" };
  return { stem, lead: stemText(rest.slice(0, env.start)), afterChoices: stemText(removeEnv(rest.slice(env.end), "choices")) };
}

function readSub(body: string): SubQuestion {
  const choices = readChoices(body);
  const blanks = readBlanks(body);
  const judge = readJudge(body);
  const solution = solutionIn(body);
  return {
    ...stemParts(body),
    kind: classify(body, choices, judge, solution),
    choiceArity: arityOf(choices),
    choices,
    blanks,
    judge,
    solution,
  };
}

export function readAnalyses(source: string): Analysis[] {
  const out: Analysis[] = [];
  const re = /^\\iffalse %%ANALYSIS:(text|audio|video)(?::(\S+))?[^\n]*\n([\s\S]*?)\\fi/gm;
  for (let m; (m = re.exec(source)); ) {
    const content = m[3].trim();
    out.push({
      type: m[1] as Analysis["type"],
      label: m[2] ?? null,
      content: m[1] === "text" ? content.replaceAll("\\" + ZWSP + "fi", "\\fi") : content,
    });
  }
  return out;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export function parseQuestion(raw: string): QuestionRecord {
  const meta = readMeta(raw);
  const get = (k: string) => meta.get(k);
  const list = (k: string) => {
    const v = get(k);
    return v === undefined ? [] : splitList(v);
  };
  const nonEmpty = (k: string) => list(k).filter((s) => s !== "");
  const text = (k: string) => {
    const v = get(k);
    return v === undefined ? undefined : unquote(v);
  };
  const num = (k: string) => {
    const v = text(k);
    if (v === undefined || v.trim() === "") return null;
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  };
  const d = text("difficulty");
  const difficulty = d !== undefined && /^\d+$/.test(d) && Number(d) <= 100 ? Number(d) : null;
  const p = num("p_value");
  const y = text("year");
  const pointIds = [
    ...new Set(
      list("point_ids")
        .map((s) => s.trim().toLowerCase())
        .filter((s) => UUID.test(s)),
    ),
  ];

  const blanked = blankComments(raw);
  const q = findEnv(blanked, "question");
  const body = q ? blanked.slice(q.innerStart, q.innerEnd) : "";
  const problemEnvs = allEnvs(body, "problem");
  const problems = problemEnvs.map((e) => readSub(body.slice(e.innerStart, e.innerEnd)));
  let main: SubQuestion;
  const solution = q ? solutionIn(blanked, q.end) : null;
  if (problems.length) {
    main = {
      stem: stemText(body.slice(0, problemEnvs[0].start)),
      kind: "material",
      choiceArity: null,
      choices: [],
      blanks: [],
      judge: null,
      solution,
    };
  } else {
    const choices = readChoices(body);
    const judge = readJudge(body);
    main = {
      ...stemParts(body),
      kind: classify(body, choices, judge, solution),
      choiceArity: arityOf(choices),
      choices,
      blanks: readBlanks(body),
      judge,
      solution,
    };
  }

  return {
    ...main,
    id: text("id") ?? "",
    type: text("type") ?? "未分类",
    subject: text("subject") ?? "",
    chapter: text("chapter") ?? null,
    difficulty,
    pValue: p !== null && p >= 0 && p <= 1 ? p : null,
    points: nonEmpty("points"),
    pointIds,
    tags: nonEmpty("tags"),
    answerAlt: list("answer_alt"),
    answerSourcesName: list("answer_sources_name"),
    answerSourcesAnswer: list("answer_sources_answer"),
    media: nonEmpty("media"),
    source: text("source") ?? null,
    year: y !== undefined && /^[+-]?\d+$/.test(y) ? Number(y) : null,
    score: num("score"),
    status: text("status") ?? "draft",
    answerMeta: get("answer") ?? null,
    problems,
    analysis: readAnalyses(raw),
    body,
    raw,
  };
}

export type MediaKind = "image" | "audio" | "video";
const AUDIO = ["mp3", "m4a", "wav", "aac", "flac", "ogg"];
const VIDEO = ["mp4", "mov", "m4v", "webm", "mkv", "avi"];

export function mediaKind(name: string): MediaKind {
  const ext = name.toLowerCase().split(".").pop() ?? "";
  return AUDIO.includes(ext) ? "audio" : VIDEO.includes(ext) ? "video" : "image";
}

// The gallery of a record: media names, de-duplicated without a leading assets folder.
export function galleryOf(r: QuestionRecord): string[] {
  const names: string[] = [...r.media];
  for (const m of r.body.matchAll(/\\includegraphics(?:\[[^\]]*\])?\{([^}]*)\}/g)) names.push(m[1].replaceAll("\\", "/"));
  for (const a of r.analysis) {
    if (a.type === "text")
      for (const m of a.content.matchAll(/\\includegraphics(?:\[[^\]]*\])?\{([^}]*)\}/g)) names.push(m[1].replaceAll("\\", "/"));
    else names.push(a.content);
  }
  const seen = new Set<string>();
  const out: string[] = [];
  for (const n of names) {
    const key = n.replace(/^(\.\/)?assets\//, "");
    if (key === "" || seen.has(key)) continue;
    seen.add(key);
    out.push(key);
  }
  return out;
}
