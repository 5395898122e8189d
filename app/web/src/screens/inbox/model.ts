// The inbox's rules over its records: source types, confidence grades and
// badges, batch eligibility, the issues of a candidate and where its flags
// point, answer summaries, relative times and grouped failed pages. Pure:
// texts are catalogue keys with their values, drawn by the screens.
import type { CandidateQuestion, InboxItem } from "../../frame/wire";
import { unitEnd } from "../question/fragment";
import { galleryOf, mediaKind, type QuestionRecord } from "../question/record";

export interface Text {
  key: string;
  values?: Record<string, string | number>;
}

export type Bucket = "text" | "ocr" | "word" | "excel" | "web";
export type LeftPane = "none" | "text" | "image";

export interface SourceType {
  label: string;
  bucket: Bucket;
  deterministic: boolean;
  left: LeftPane;
}

export const SOURCE_TYPES: Record<string, SourceType> = {
  "text-direct": { label: "文本", bucket: "text", deterministic: true, left: "none" },
  "text-ai": { label: "文本(AI)", bucket: "text", deterministic: false, left: "text" },
  ocr: { label: "OCR", bucket: "ocr", deterministic: false, left: "image" },
  "ocr-dedup-hit": { label: "OCR(去重命中)", bucket: "ocr", deterministic: true, left: "image" },
  word: { label: "Word", bucket: "word", deterministic: false, left: "text" },
  "word-ai": { label: "Word(AI)", bucket: "word", deterministic: false, left: "text" },
  excel: { label: "Excel", bucket: "excel", deterministic: true, left: "none" },
  web: { label: "网页", bucket: "web", deterministic: false, left: "text" },
  "web-ai": { label: "网页(AI)", bucket: "web", deterministic: false, left: "text" },
};

// An item without a candidate is a failed OCR page.
export const sourceTypeOf = (item: InboxItem): string => item.candidate?.source_type ?? "ocr";

// A stem as one line of plain text: a picture reads as `picture`, not as
// the name of its file.
export function plainStemText(stem: string, picture: string): string {
  return stem
    .replace(/\\includegraphics(\[[^\]]*\])?\{[^}]*\}/g, picture)
    .replace(/\s+/g, " ")
    .trim();
}

// A stem cut to about `max` characters for one line, never inside a
// formula or a command: a cut that falls in one takes it whole (or, when it
// does not end soon after, stops before it); "…" marks the cut.
export function cutStem(stem: string, max: number): string {
  if (stem.length <= max) return stem;
  let at = 0;
  while (at < max) {
    const end = unitEnd(stem, at);
    if (end <= max) {
      at = end;
      continue;
    }
    const kept = end - max <= 80 ? stem.slice(0, end) : stem.slice(0, at).trimEnd();
    return kept.length < stem.length ? kept + "…" : kept;
  }
  return stem.slice(0, at) + "…";
}

// Whether the duplicate hint names another candidate waiting in the inbox
// (the same source staged again) instead of a library question: a hint from
// the library is always one of the candidate's duplicate hits as well.
export function hintsWaitingCopy(c: CandidateQuestion): boolean {
  return !!c.dup_hint && !(c.duplicates ?? []).some((d) => d.qid === c.dup_hint!.qid);
}

// What a card or a list shows of a reference: a local file's name, not its
// whole path; anything else (a web address, a sheet's row) as it stands.
export function shownRef(ref: string): string {
  return ref.startsWith("/") ? ref.slice(ref.lastIndexOf("/") + 1) || ref : ref;
}

// The content name a staged picture is kept under ("import-" and the
// digest of its bytes), as the warnings about it name it.
export const STAGED_PICTURE = /import-[0-9a-f]{64}\.(?:png|jpe?g|pdf)/g;

// A warning's text in pieces: plain text, and the staged pictures it names.
export function pictureMentions(text: string): ({ text: string } | { picture: string })[] {
  const out: ({ text: string } | { picture: string })[] = [];
  let at = 0;
  for (const m of text.matchAll(STAGED_PICTURE)) {
    if (m.index > at) out.push({ text: text.slice(at, m.index) });
    out.push({ picture: m[0] });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at) });
  return out;
}

// A warning as plain text (a toast) naming each staged picture as the
// review numbers it among `pictures` ("图 2"), or by the picture word when
// it is not among them: the content name is not what the teacher sees.
export function namePictures(text: string, pictures: readonly string[], numbered: (n: number) => string, word: string): string {
  return text.replace(STAGED_PICTURE, (name) => {
    const at = pictures.indexOf(name);
    return at < 0 ? word : numbered(at + 1);
  });
}

// A warning as plain words, each staged picture as `word`.
export function pictureWords(text: string, word: string): string {
  return namePictures(text, [], () => word, word);
}

// The pictures staged with a candidate: its META media list and the staged
// files its text draws, each once.
export function stagedPictures(r: QuestionRecord): string[] {
  return galleryOf(r).filter((n) => mediaKind(n) === "image" && !n.includes("/"));
}

// The folder of a staged candidate in the library's staging folder: its
// pictures are its "assets/…" there until it is approved.
export function stagedFolder(libPath: string, itemId: string): string {
  return `${libPath.replace(/\/+$/, "")}/.pending-import/${itemId}`;
}

// A source type the table does not know keeps its own name and is read as text.
export function sourceInfo(type: string): SourceType {
  return SOURCE_TYPES[type] ?? { label: type, bucket: "text", deterministic: false, left: "text" };
}

export type Grade = "invalid" | "good" | "check" | "poor";

const validConfidence = (c: number) => typeof c === "number" && Number.isFinite(c) && c >= 0 && c <= 1;

export function confidenceGrade(c: number): Grade {
  if (!validConfidence(c)) return "invalid";
  if (c >= 0.85) return "good";
  if (c >= 0.7) return "check";
  return "poor";
}

export const GRADE_TONE: Record<Grade, string> = { good: "easy", check: "medium", poor: "hard", invalid: "muted" };

export function badgeText(c: number): string {
  return confidenceGrade(c) === "invalid" ? "- 无效" : `${Math.round(c * 100)}%`;
}

const hasLintError = (c: CandidateQuestion) => c.lint.some((l) => l.severity === "error");
const VERIFIED_SOURCES = new Set(["text-ai", "ocr", "word-ai", "web-ai"]);

export function isHighTrust(c: CandidateQuestion): boolean {
  if (hasLintError(c) || !validConfidence(c.confidence) || c.confidence < 0.92) return false;
  if (c.flags.length > 0 || c.dup_hint || c.count_mismatch_warning) return false;
  return !VERIFIED_SOURCES.has(c.source_type) || c.answer_verification?.status === "verified";
}

// Null when the candidate may be approved in the OCR batch; else why not.
export function ocrIneligibility(c: CandidateQuestion): Text | null {
  if (c.source_type !== "ocr") return { key: "batch.ocr.notOcr" };
  if (!validConfidence(c.confidence)) return { key: "batch.ocr.invalidConfidence" };
  if (c.confidence < 0.7) return { key: "batch.ocr.lowConfidence" };
  const error = c.lint.find((l) => l.severity === "error");
  if (error) return { key: "batch.ocr.lint", values: { rule: error.rule, message: error.message } };
  if (c.answer_verification?.status !== "verified" || c.flags.length > 0 || c.dup_hint || c.count_mismatch_warning)
    return { key: "batch.ocr.aiWarning" };
  return null;
}

export type Severity = "error" | "warning" | "info";

export interface Issue {
  code: string;
  severity: Severity;
  blocking: boolean;
  text: Text;
  children?: { tag: string; text: string; severity?: Severity }[];
  retry?: boolean;
}

const CODE_ORDER = [
  "item-error",
  "lint",
  "confidence-invalid",
  "count-mismatch",
  "answer-verification",
  "semantic-flags",
  "confidence-poor",
  "dup-hint",
  "note",
];
const SEVERITY_ORDER: Severity[] = ["error", "warning", "info"];

export interface LintFinding {
  severity: string;
  rule: string;
  message: string;
}

const VERIFICATION_STATUS: Record<string, string> = { mismatch: "不一致", skipped: "未自动核验", unavailable: "暂不可用" };

// A candidate's note, unless it repeats the error word for word: said once.
export function shownNote(c: CandidateQuestion, error: { message: string } | null | undefined): string | null {
  return c.note && c.note !== error?.message ? c.note : null;
}

// The issues of an item, most severe first, then in the order of their codes.
// `lint` is the current lint of the edited text (null: lint could not run).
export function issuesOf(item: InboxItem, lint: readonly LintFinding[] | null): Issue[] {
  const out: Issue[] = [];
  const c = item.candidate;
  const error = item.error ?? c?.error ?? null;
  if (error)
    out.push({ code: "item-error", severity: "error", blocking: false, text: { key: "raw", values: { text: error.message } }, retry: error.retryable });
  if (lint && lint.length > 0) {
    const blocking = lint.some((l) => l.severity === "error");
    out.push({
      code: "lint",
      severity: blocking ? "error" : "warning",
      blocking,
      text: { key: "issues.lint", values: { count: lint.length } },
      children: lint.map((l) => ({ tag: l.rule, text: l.message })),
    });
  }
  if (c) {
    const grade = confidenceGrade(c.confidence);
    if (grade === "invalid") out.push({ code: "confidence-invalid", severity: "error", blocking: false, text: { key: "issues.confidenceInvalid" } });
    const w = c.count_mismatch_warning;
    if (w)
      out.push({
        code: "count-mismatch",
        severity: "warning",
        blocking: false,
        text: {
          key: "issues.countMismatch",
          values: { actual: w.actual_count, expected: w.expected_count, sourceRef: shownRef(c.source_ref), startLine: w.start_line, endLine: w.end_line },
        },
      });
    const v = c.answer_verification;
    if (v && v.status !== "verified")
      out.push({
        code: "answer-verification",
        severity: v.status === "mismatch" ? "warning" : "info",
        blocking: false,
        text: { key: "issues.verification", values: { status: VERIFICATION_STATUS[v.status] ?? v.status, reason: v.reason } },
      });
    if (c.flags.length > 0)
      out.push({
        code: "semantic-flags",
        severity: "warning",
        blocking: false,
        text: { key: "issues.flags" },
        children: c.flags.map((f) => ({ tag: "", text: `${flagLabel(f.code)}：${f.reason}`, severity: f.severity === "warn" ? "warning" : "info" })),
      });
    if (grade === "poor") out.push({ code: "confidence-poor", severity: "warning", blocking: false, text: { key: "issues.confidencePoor" } });
    if (c.dup_hint)
      out.push({
        code: "dup-hint",
        severity: "info",
        blocking: false,
        text: hintsWaitingCopy(c)
          ? { key: "issues.copyHint" }
          : { key: "issues.dupHint", values: { qid: c.dup_hint.qid, percent: Math.round(c.dup_hint.similarity * 100) } },
      });
    const note = shownNote(c, error);
    if (note) out.push({ code: "note", severity: "info", blocking: false, text: { key: "raw", values: { text: note } } });
  }
  const rank = (i: Issue) => SEVERITY_ORDER.indexOf(i.severity) * 100 + CODE_ORDER.indexOf(i.code);
  return out.sort((a, b) => rank(a) - rank(b));
}

export type Region = "stem" | "answer" | "type" | "title";

export const FLAG_REGIONS: Record<string, { region: Region; label: string }> = {
  STEM_INCOMPLETE: { region: "stem", label: "题干残缺" },
  ANSWER_INCOHERENT: { region: "answer", label: "答案与题干不连贯" },
  TYPE_UNCERTAIN: { region: "type", label: "题型存疑" },
  SUSPECTED_MISREAD: { region: "title", label: "疑似 OCR 误读" },
  ANSWER_PAIRING_UNCERTAIN: { region: "answer", label: "答案配对存疑" },
  ANSWER_PAIRING_CONFLICT: { region: "answer", label: "答案与答案区不一致" },
  ANSWER_SECTION_FRAGMENT: { region: "title", label: "疑似答案区碎片" },
  SEMANTIC_DUPLICATE: { region: "title", label: "疑似与库内题目重复" },
  SEMANTIC_DEDUP_PARTIAL: { region: "title", label: "语义查重不完整" },
  SEMANTIC_DEDUP_UNAVAILABLE: { region: "title", label: "语义查重" },
};

// A flag named as a teacher reads it; a code the interface does not know yet as it is.
export function flagLabel(code: string): string {
  return FLAG_REGIONS[code]?.label ?? code;
}

// The highlights of the candidate's flags per editor region, as texts.
export function highlightsOf(c: CandidateQuestion): Record<Region, string[]> {
  const out: Record<Region, string[]> = { stem: [], answer: [], type: [], title: [] };
  for (const f of c.flags) {
    const known = FLAG_REGIONS[f.code];
    out[known?.region ?? "title"].push(`[${flagLabel(f.code)}] ${f.reason}`);
  }
  if (c.flags.length === 0) {
    const grade = confidenceGrade(c.confidence);
    if (grade === "invalid") out.title.push("置信度数据无效，必须人工校对");
    else if (grade === "poor") out.title.push(`置信度较低（${c.confidence.toFixed(2)}），请仔细校对`);
  }
  return out;
}

// Lint findings that name a field of the editor: ringed there with their text.
export function lintRegions(lint: readonly LintFinding[]): Partial<Record<"type" | "stem" | "answer", string[]>> {
  const out: Partial<Record<"type" | "stem" | "answer", string[]>> = {};
  const add = (r: "type" | "stem" | "answer", l: LintFinding) => (out[r] ??= []).push(`[${l.rule}] ${l.message}`);
  for (const l of lint) {
    if (l.rule === "V-CHOICE" || (l.rule === "V-REQ" && l.message.includes("answer"))) add("answer", l);
    else if (l.rule === "V-REQ" && l.message.includes("`type`")) add("type", l);
    else if (l.rule === "V-STRUCT") add("stem", l);
  }
  return out;
}

// The answer line of a card.
export function answerSummary(r: QuestionRecord): Text {
  if (r.kind === "material" && r.problems.length > 0) return { key: "card.answer.parts", values: { count: r.problems.length } };
  if (r.kind === "choice" && r.choices.length > 0)
    return { key: "raw", values: { text: r.choices.map((c, i) => `${String.fromCharCode(65 + i)}${c.correct ? "✓" : ""}`).join(" ") } };
  if (r.kind === "judge" && r.judge !== null) return { key: r.judge ? "card.answer.true" : "card.answer.false" };
  if (r.kind === "fill" && r.blanks.length > 0) return { key: "card.answer.blanks", values: { blanks: r.blanks.join("；") } };
  if (r.solution && r.solution.trim() !== "") return { key: "card.answer.solution" };
  return { key: "card.answer.none" };
}

const MINUTE = 60_000;

export function relativeTime(iso: string, now: number): Text {
  const at = Date.parse(iso);
  const ms = Number.isFinite(at) ? Math.max(0, now - at) : 0;
  if (ms < MINUTE) return { key: "time.justNow" };
  if (ms < 60 * MINUTE) return { key: "time.minutes", values: { count: Math.floor(ms / MINUTE) } };
  if (ms < 24 * 60 * MINUTE) return { key: "time.hours", values: { count: Math.floor(ms / (60 * MINUTE)) } };
  return { key: "time.days", values: { count: Math.floor(ms / (24 * 60 * MINUTE)) } };
}

export const isStale = (iso: string, now: number) => {
  const at = Date.parse(iso);
  return Number.isFinite(at) && now - at > 30 * 24 * 60 * MINUTE;
};

// Sorted 1-based page numbers as ranges: "1–3、5".
export function pageRanges(pages: readonly number[]): string {
  const sorted = [...new Set(pages)].sort((a, b) => a - b);
  const parts: string[] = [];
  for (let i = 0; i < sorted.length; ) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j++;
    parts.push(i === j ? `${sorted[i]}` : `${sorted[i]}–${sorted[j]}`);
    i = j + 1;
  }
  return parts.join("、");
}

export type FailedRow =
  | { kind: "page"; item: InboxItem }
  | { kind: "group"; jobId: string; code: string; message: string; pages: number[]; items: InboxItem[] };

// Failed pages: one row per page without an error; pages with errors grouped
// by job, code and message, where a group of one stays a page row.
export function failedPageRows(items: readonly InboxItem[]): FailedRow[] {
  const rows: FailedRow[] = [];
  const groups = new Map<string, Extract<FailedRow, { kind: "group" }>>();
  for (const item of items) {
    if (item.candidate) continue;
    const e = item.error;
    if (!e) {
      rows.push({ kind: "page", item });
      continue;
    }
    const key = JSON.stringify([item.job_id, e.code, e.message]);
    let g = groups.get(key);
    if (!g) {
      g = { kind: "group", jobId: item.job_id ?? "", code: e.code, message: e.message, pages: [], items: [] };
      groups.set(key, g);
      rows.push(g);
    }
    g.pages.push((item.page_index ?? 0) + 1);
    g.items.push(item);
  }
  return rows.map((r) => (r.kind === "group" && r.items.length === 1 ? { kind: "page", item: r.items[0] } : r));
}

// Whole raw text kept as a placeholder: what batch restructuring works on.
export const isRawPlaceholder = (c: CandidateQuestion) => c.confidence === 0 && !c.type && !!c.note;

export type StatusFilter = "all" | InboxItem["status"];
export type SourceFilter = "all" | Bucket;
export type Sort = "confidence" | "time";

export function visibleItems(items: readonly InboxItem[], status: StatusFilter, source: SourceFilter, sort: Sort): InboxItem[] {
  const shown = items.filter(
    (i) => (status === "all" || i.status === status) && (source === "all" || sourceInfo(sourceTypeOf(i)).bucket === source),
  );
  const conf = (i: InboxItem) => (i.candidate && validConfidence(i.candidate.confidence) ? i.candidate.confidence : -1);
  const created = (i: InboxItem) => i.candidate?.created_at ?? i.created_at;
  // The listing comes oldest first in source order: equal confidences keep
  // it, and newest first turns it round whole (within a second too).
  if (sort === "confidence") return shown.sort((a, b) => conf(b) - conf(a));
  const at = new Map(shown.map((item, i) => [item, i]));
  return shown.sort((a, b) => created(b).localeCompare(created(a)) || at.get(b)! - at.get(a)!);
}

// After a page was recognised again: the item the teacher was on while the
// list still holds it (its removal may have failed), else the first of the
// page's new candidates (`fresh`, item ids in page order) that it holds.
export function selectionAfterRecognize(items: readonly InboxItem[], was: string, fresh: readonly string[]): string | null {
  const listed = new Set(items.map((i) => i.id));
  if (listed.has(was)) return was;
  return fresh.map((id) => "pending:" + id).find((id) => listed.has(id)) ?? null;
}
