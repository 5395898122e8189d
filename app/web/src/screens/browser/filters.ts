// The filter record of the question browser: normalised before it is stored,
// applied or saved; its active count; and the query the index is asked.

export interface Filters {
  chapter?: string;
  year?: number;
  score?: number;
  yearMin?: number;
  yearMax?: number;
  scoreMin?: number;
  scoreMax?: number;
  difficultyMin?: number;
  difficultyMax?: number;
  accuracyMin?: number;
  accuracyMax?: number;
  types?: string[];
  hasAnswer?: boolean;
  hasAnalysis?: boolean;
  hasImage?: boolean;
  hasTable?: boolean;
  hasMedia?: boolean;
  source?: string;
  knowledgePoint?: string;
  knowledgePoints?: string[];
  knowledgePointMode?: "any";
  tags: string[];
  tagMode?: "any";
  excludeTags?: string[];
}

export const HAS_FLAGS = ["hasAnswer", "hasAnalysis", "hasImage", "hasTable", "hasMedia"] as const;

// Trimmed, empty items dropped, later case-insensitive repeats dropped.
export function listRule(items: readonly unknown[] | undefined): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const item of items ?? []) {
    if (typeof item !== "string") continue;
    const t = item.trim();
    const key = t.toLowerCase();
    if (t === "" || seen.has(key)) continue;
    seen.add(key);
    out.push(t);
  }
  return out;
}

const isNum = (v: unknown): v is number => typeof v === "number" && !Number.isNaN(v);

export function normaliseFilters(input: Record<string, unknown>): Filters {
  const f = input as Partial<Record<keyof Filters, unknown>>;
  const out: Filters = { tags: [] };
  const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
  if (text(f.chapter)) out.chapter = text(f.chapter);
  for (const k of ["year", "score", "yearMin", "yearMax", "scoreMin", "scoreMax"] as const) if (isNum(f[k])) out[k] = f[k] as number;
  for (const [k, edge] of [
    ["difficultyMin", 0],
    ["difficultyMax", 100],
    ["accuracyMin", 0],
    ["accuracyMax", 100],
  ] as const)
    if (isNum(f[k]) && f[k] !== edge) out[k] = f[k] as number;
  const types = listRule(f.types as unknown[]).filter((t) => t !== "全部");
  if (types.length) out.types = types;
  for (const k of HAS_FLAGS) if (typeof f[k] === "boolean") out[k] = f[k] as boolean;
  if (text(f.source)) out.source = text(f.source);
  if (text(f.knowledgePoint)) out.knowledgePoint = text(f.knowledgePoint);
  const kps = listRule(f.knowledgePoints as unknown[]);
  if (kps.length) {
    out.knowledgePoints = kps;
    if (f.knowledgePointMode === "any") out.knowledgePointMode = "any";
  }
  out.tags = listRule(f.tags as unknown[]);
  if (out.tags.length && f.tagMode === "any") out.tagMode = "any";
  const ex = listRule(f.excludeTags as unknown[]);
  if (ex.length) out.excludeTags = ex;
  return out;
}

export function activeCount(f: Filters, type: string): number {
  let n = 0;
  const has = (k: keyof Filters) => f[k] !== undefined;
  for (const k of ["chapter", "year", "score"] as const) if (has(k)) n++;
  if (has("yearMin") || has("yearMax")) n++;
  if (has("scoreMin") || has("scoreMax")) n++;
  if (has("difficultyMin") || has("difficultyMax")) n++;
  if (has("accuracyMin") || has("accuracyMax")) n++;
  if (f.types?.length) n++;
  for (const k of HAS_FLAGS) if (has(k)) n++;
  if (has("source")) n++;
  if (has("knowledgePoint")) n++;
  if (f.knowledgePoints?.length) n++;
  if (f.tags.length) n++;
  if (f.excludeTags?.length) n++;
  if (type !== "全部") n++;
  return n;
}

export type Selection =
  | { kind: "all" | "unchaptered" | "untagged" | "random" | "inbox" | "analysis" | "tags" | "community" | "trash" }
  | { kind: "tag"; value: string }
  | { kind: "folder"; folderId: string };

export interface BrowseInput {
  selection: Selection;
  type: string;
  query: string;
  excludeIds: readonly string[];
  seed: number;
  sort: string;
  filters: Filters;
}

// The `search` command's query object; unset fields are left out.
export function browseQuery(b: BrowseInput): Record<string, unknown> {
  const q: Record<string, unknown> = { selKind: b.selection.kind };
  if (b.selection.kind === "tag") q.selValue = b.selection.value;
  if (b.selection.kind === "folder") q.folderId = b.selection.folderId;
  q.typeFilter = b.type;
  q.query = b.query;
  q.excludeIds = [...b.excludeIds];
  if (b.selection.kind === "random") q.seed = b.seed;
  q.sort = b.sort;
  const f = b.filters;
  for (const [k, v] of Object.entries(f)) if (v !== undefined) q[k] = v;
  q.types = f.types ?? [];
  q.knowledgePoints = f.knowledgePoints ?? [];
  q.tags = f.tags ?? [];
  q.excludeTags = f.excludeTags ?? [];
  return q;
}

export interface ChapterNode {
  name: string;
  path: string;
  count: number;
  selfCount: number;
  children: ChapterNode[];
}

const collator = new Intl.Collator("zh-CN");

export function chapterTree(entries: readonly { path: string; count: number }[]): ChapterNode[] {
  const root: ChapterNode = { name: "", path: "", count: 0, selfCount: 0, children: [] };
  for (const e of entries) {
    const segs = e.path
      .split("/")
      .map((s) => s.trim())
      .filter(Boolean);
    if (!segs.length) continue;
    let node = root;
    segs.forEach((name, i) => {
      const path = segs.slice(0, i + 1).join("/");
      let child = node.children.find((c) => c.name === name);
      if (!child) node.children.push((child = { name, path, count: 0, selfCount: 0, children: [] }));
      child.count += e.count;
      node = child;
    });
    node.selfCount += e.count;
  }
  const sort = (n: ChapterNode) => {
    n.children.sort((a, b) => collator.compare(a.name, b.name));
    n.children.forEach(sort);
  };
  sort(root);
  return root.children;
}

// The chapters a question can be filtered by: nodes with questions of their own, or leaves with questions.
export function chapterOptions(tree: readonly ChapterNode[]): string[] {
  const out: string[] = [];
  const walk = (n: ChapterNode) => {
    if (n.selfCount > 0 || (n.children.length === 0 && n.count > 0)) out.push(n.path);
    n.children.forEach(walk);
  };
  tree.forEach(walk);
  return out;
}

export const TYPE_LIST = ["全部", "单选题", "多选题", "填空题", "判断题", "解答题", "材料题"];
export const SORTS = ["", "relevance", "time", "difficulty", "accuracy"] as const;
