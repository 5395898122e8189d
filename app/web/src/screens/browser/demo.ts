// The browser's data in the browser demo: built-in samples answered in memory
// with the index's rules.
import { blankComments, findEnv, parseQuestion, readMeta, type QuestionRecord } from "../question/record";
import type { Distribution, KpStat, TrendPoint } from "../analysis/charts";
import { normaliseFilters, type Filters } from "./filters";
import { DEMO_SOURCES } from "./demoSamples";

export function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function shuffle<T>(list: readonly T[], seed: number): T[] {
  const out = [...list];
  const r = mulberry32(seed);
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(r() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

const IMAGE_EXT = /\.(png|jpe?g|gif|svg|webp|pdf)$/i;
const AV_EXT = /\.(mp3|m4a|wav|aac|flac|ogg|mp4|mov|m4v|webm|mkv|avi)$/i;

export function hasAnswer(r: QuestionRecord): boolean {
  return (
    r.answerMeta !== null ||
    r.answerAlt.some((a) => a !== "") ||
    r.answerSourcesAnswer.some((a) => a !== "") ||
    r.choices.some((c) => c.correct) ||
    r.body.includes("\\fillin*") ||
    r.judge !== null ||
    r.solution !== null
  );
}

function flags(r: QuestionRecord) {
  return {
    hasAnswer: hasAnswer(r),
    hasAnalysis: r.analysis.length > 0,
    hasImage: r.body.includes("\\includegraphics") || r.media.some((m) => IMAGE_EXT.test(m)),
    hasTable: /\\begin\{(tab[^}]*|tblr|longtable)\}/.test(r.body),
    hasMedia: r.media.some((m) => AV_EXT.test(m)) || r.analysis.some((a) => a.type !== "text"),
  };
}

export function matchesType(r: QuestionRecord, type: string): boolean {
  if (type === "全部") return true;
  const correct = r.choices.filter((c) => c.correct).length;
  if (type === "单选题") return r.kind === "choice" && correct === 1;
  if (type === "多选题") return r.kind === "choice" && correct > 1;
  if (type === "选择题") return r.kind === "choice";
  if (!r.type.includes(type.replace("题", ""))) return false;
  if (type === "填空题") return r.kind === "fill";
  if (type === "计算题") return r.kind !== "choice" && r.kind !== "material";
  return true;
}

const isInt = (v: unknown) => typeof v === "number" && Number.isInteger(v);
const inPercent = (v: unknown) => v === undefined || (isInt(v) && (v as number) >= 0 && (v as number) <= 100);

// A filter record the demo refuses: it lists nothing.
function impossible(f: Filters): boolean {
  for (const k of ["year", "yearMin", "yearMax"] as const) if (f[k] !== undefined && !isInt(f[k])) return true;
  for (const k of ["score", "scoreMin", "scoreMax"] as const) if (f[k] !== undefined && !Number.isFinite(f[k])) return true;
  for (const k of ["difficultyMin", "difficultyMax", "accuracyMin", "accuracyMax"] as const) if (!inPercent(f[k])) return true;
  const above = (a?: number, b?: number) => a !== undefined && b !== undefined && a > b;
  return above(f.yearMin, f.yearMax) || above(f.scoreMin, f.scoreMax) || above(f.difficultyMin, f.difficultyMax) || above(f.accuracyMin, f.accuracyMax);
}

export function passesFilters(r: QuestionRecord, f: Filters): boolean {
  const lc = (s: string) => s.toLowerCase();
  const range = (v: number | null, lo?: number, hi?: number) =>
    (lo === undefined && hi === undefined) || (v !== null && (lo === undefined || v >= lo) && (hi === undefined || v <= hi));
  if (f.chapter !== undefined && r.chapter !== f.chapter) return false;
  if (f.year !== undefined && r.year !== f.year) return false;
  if (f.score !== undefined && r.score !== f.score) return false;
  if (!range(r.year, f.yearMin, f.yearMax) || !range(r.score, f.scoreMin, f.scoreMax)) return false;
  if (!range(r.difficulty, f.difficultyMin, f.difficultyMax)) return false;
  if (f.accuracyMin !== undefined || f.accuracyMax !== undefined) {
    const lo = f.accuracyMin === undefined ? undefined : f.accuracyMin / 100;
    const hi = f.accuracyMax === undefined ? undefined : f.accuracyMax / 100;
    if (!range(r.pValue, lo, hi)) return false;
  }
  if (f.types?.length && !f.types.some((t) => matchesType(r, t))) return false;
  if (f.source !== undefined && !lc(r.source ?? "").includes(lc(f.source))) return false;
  if (f.knowledgePoint !== undefined && !r.points.some((p) => lc(p).includes(lc(f.knowledgePoint!)))) return false;
  const has = (list: string[], v: string) => list.some((x) => lc(x) === lc(v));
  if (f.knowledgePoints?.length) {
    const hit = (v: string) => has(r.points, v);
    if (f.knowledgePointMode === "any" ? !f.knowledgePoints.some(hit) : !f.knowledgePoints.every(hit)) return false;
  }
  if (f.tags.length) {
    const hit = (v: string) => has(r.tags, v);
    if (f.tagMode === "any" ? !f.tags.some(hit) : !f.tags.every(hit)) return false;
  }
  if (f.excludeTags?.some((v) => has(r.tags, v))) return false;
  const derived = flags(r);
  for (const k of ["hasAnswer", "hasAnalysis", "hasImage", "hasTable", "hasMedia"] as const)
    if (f[k] !== undefined && f[k] !== derived[k]) return false;
  return true;
}

export interface DemoQuery {
  subject?: string;
  selKind: string;
  selValue?: string;
  typeFilter: string;
  query: string;
  excludeIds: string[];
  seed?: number;
  sort: string;
  limit?: number;
  [filter: string]: unknown;
}

const LOW_ATTEMPTS = 30;

export interface StagedCandidate {
  id: string;
  text: string;
  confidence: number;
}

const NUMBERED_LINE = /^\s*(?:(?:\d{1,3}|\(\d{1,3}\))[.、:]|（\d{1,3}）)/;

// A question source is one candidate; other text is cut at numbered lines.
export function splitCandidates(text: string): Omit<StagedCandidate, "id">[] {
  const whole = text.trim();
  if (findEnv(blankComments(text), "question")) return [{ text: whole, confidence: whole.includes("%%LORVIX-META") ? 1 : 0 }];
  const pieces: string[][] = [];
  let marked = 0;
  for (const line of text.split(/\r?\n/)) {
    if (NUMBERED_LINE.test(line)) {
      marked++;
      pieces.push([line]);
    } else if (pieces.length) pieces[pieces.length - 1].push(line);
    else pieces.push([line]);
  }
  if (marked < 2) return [{ text: whole, confidence: 0 }];
  return pieces
    .map((p) => p.join("\n").trim())
    .filter((p) => p !== "")
    .map((p) => ({ text: `\\begin{question}\n${p}\n\\end{question}`, confidence: 0.35 }));
}

export class DemoSource {
  readonly records: QuestionRecord[];
  private readonly staging = new Map<string, StagedCandidate>();
  private staged = 0;
  constructor(sources: readonly string[] = DEMO_SOURCES) {
    this.records = sources.map(parseQuestion);
  }

  subjects(): { name: string; count: number }[] {
    const counts = new Map<string, number>();
    for (const r of this.records) counts.set(r.subject, (counts.get(r.subject) ?? 0) + 1);
    return [...counts].map(([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count);
  }

  facets(subject: string | undefined, excludeIds: readonly string[]) {
    const ofSubject = this.records.filter((r) => subject === undefined || r.subject === subject);
    const kept = ofSubject.filter((r) => !excludeIds.includes(r.id));
    const tally = (values: string[]) => {
      const m = new Map<string, number>();
      for (const v of values) m.set(v, (m.get(v) ?? 0) + 1);
      return [...m].map(([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count);
    };
    const chapters = tally(kept.flatMap((r) => (r.chapter ? [r.chapter] : []))).map((c) => ({ path: c.name, count: c.count }));
    return {
      chapters,
      tags: tally(kept.flatMap((r) => r.tags)),
      sources: tally(kept.flatMap((r) => (r.source?.trim() ? [r.source.trim()] : []))),
      points: tally(kept.flatMap((r) => r.points)),
      counts: {
        all: kept.length,
        unchaptered: kept.filter((r) => !r.chapter).length,
        untagged: kept.filter((r) => r.tags.length === 0).length,
        trash: ofSubject.length - kept.length,
      },
    };
  }

  browse(q: DemoQuery): string[] {
    const excluded = new Set(q.excludeIds);
    let list =
      q.selKind === "trash"
        ? this.records.filter((r) => (q.subject === undefined || r.subject === q.subject) && excluded.has(r.id))
        : this.records.filter((r) => !excluded.has(r.id));
    if (q.selKind === "unchaptered") list = list.filter((r) => !r.chapter);
    else if (q.selKind === "untagged") list = list.filter((r) => r.tags.length === 0);
    else if (q.selKind === "tag") list = list.filter((r) => r.tags.includes(q.selValue ?? ""));
    else if (q.selKind === "random") list = shuffle(list, q.seed ?? 0);
    list = list.filter((r) => matchesType(r, q.typeFilter));
    const words = q.query.toLowerCase().split(/\s+/).filter(Boolean);
    if (words.length) {
      list = list.filter((r) => {
        const hay = [r.id, r.stem, r.chapter ?? "", r.type, r.source ?? "", ...r.points, ...r.tags].join(" ").toLowerCase();
        return words.every((w) => hay.includes(w));
      });
    }
    const f = normaliseFilters(q);
    if (impossible(f)) return [];
    list = list.filter((r) => passesFilters(r, f));
    if (q.selKind !== "random" && (q.sort === "difficulty" || q.sort === "accuracy")) {
      const key = (r: QuestionRecord) => (q.sort === "difficulty" ? r.difficulty : r.pValue);
      list = list
        .map((r, i) => ({ r, i }))
        .sort((a, b) => {
          const x = key(a.r);
          const y = key(b.r);
          if (x === null && y === null) return a.i - b.i;
          if (x === null) return 1;
          if (y === null) return -1;
          return y - x || a.i - b.i;
        })
        .map((e) => e.r);
    }
    if (q.limit !== undefined) list = list.slice(0, q.limit);
    return list.map((r) => r.id);
  }

  private statsOf(subject: string, chapter?: string | null) {
    return this.records
      .filter((r) => r.subject === subject && (!chapter || r.chapter === chapter || (r.chapter ?? "").startsWith(chapter + "/")))
      .map((r) => {
        const meta = readMeta(r.raw);
        const attempts = Number(meta.get("attempts") ?? 0);
        return {
          r,
          p: r.pValue,
          low: !Number.isInteger(attempts) || attempts < LOW_ATTEMPTS,
          date: meta.get("last_assessed") ?? null,
        };
      });
  }

  accuracyDistribution(subject: string, chapter?: string | null): Distribution {
    const rows = this.statsOf(subject, chapter);
    const buckets = Array.from({ length: 10 }, (_, i) => ({ lo: i / 10, hi: (i + 1) / 10, count: 0, lowConfidence: 0 }));
    let withStats = 0;
    for (const { p, low } of rows) {
      if (p === null) continue;
      withStats++;
      const b = buckets[Math.min(9, Math.floor(p * 10))];
      b.count++;
      if (low) b.lowConfidence++;
    }
    return { total: rows.length, withStats, buckets };
  }

  knowledgePoints(subject: string, chapter?: string | null): KpStat[] {
    const by = new Map<string, { count: number; ps: number[]; low: number; last: string | null }>();
    for (const { r, p, low, date } of this.statsOf(subject, chapter)) {
      for (const point of r.points) {
        const e = by.get(point) ?? { count: 0, ps: [], low: 0, last: null };
        e.count++;
        if (p !== null) {
          e.ps.push(p);
          if (low) e.low++;
        }
        if (date !== null && (e.last === null || date > e.last)) e.last = date;
        by.set(point, e);
      }
    }
    return [...by]
      .map(([point, e]) => ({
        point,
        count: e.count,
        withStats: e.ps.length,
        avgPValue: e.ps.length ? e.ps.reduce((a, b) => a + b, 0) / e.ps.length : null,
        lowConfidence: e.low,
        lastAssessed: e.last,
      }))
      .sort((a, b) => b.count - a.count || (a.point < b.point ? -1 : a.point > b.point ? 1 : 0));
  }

  trend(subject: string, chapter?: string | null): TrendPoint[] {
    const by = new Map<string, { ps: number[]; low: number }>();
    for (const { p, low, date } of this.statsOf(subject, chapter)) {
      if (p === null || date === null) continue;
      const e = by.get(date) ?? { ps: [], low: 0 };
      e.ps.push(p);
      if (low) e.low++;
      by.set(date, e);
    }
    return [...by]
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([date, e]) => ({
        date,
        avgPValue: e.ps.reduce((a, b) => a + b, 0) / e.ps.length,
        count: e.ps.length,
        lowConfidence: e.low,
      }));
  }

  // Candidates of the new-question and import screens, kept for the page's life.
  stage(text: string): StagedCandidate[] {
    const made = splitCandidates(text).map((c) => ({ ...c, id: `mem-item-${Date.now().toString(36)}-${(++this.staged).toString(36)}` }));
    for (const c of made) this.staging.set(c.id, c);
    return made;
  }

  candidates(): StagedCandidate[] {
    return [...this.staging.values()];
  }

  approve(id: string): QuestionRecord | null {
    const c = this.staging.get(id);
    if (!c) return null;
    this.staging.delete(id);
    const record = parseQuestion(c.text);
    this.records.push(record);
    return record;
  }

  discard(id: string): boolean {
    return this.staging.delete(id);
  }

  questions(ids: readonly string[]): { qid: string; raw: string }[] {
    return ids.flatMap((id) => {
      const r = this.records.find((x) => x.id === id);
      return r ? [{ qid: id, raw: r.raw }] : [];
    });
  }
}

let shared: DemoSource | null = null;
// The one demo library of the page, built on first use.
export function sharedDemo(): DemoSource {
  return (shared ??= new DemoSource());
}
