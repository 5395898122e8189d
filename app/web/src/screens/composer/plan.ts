// The exam plan as the backend reads it, and the composer's own rules on it:
// the automatic grouping of the basket, totals, eligibility, the page
// estimate and the template form's validation.
import type { QuestionRecord } from "../question/record";
import type { Variant, TitlePreset, ExamItemWire, ExamGroupWire, ExamLayoutWire, ExamPlanWire, TemplateInfo } from "../../frame/wire";
export type { Variant, TitlePreset, ExamItemWire, ExamGroupWire, ExamLayoutWire, ExamPlanWire, TemplateInfo };

export const VARIANTS: readonly Variant[] = ["student", "teacher", "answersOnly", "mixed"];
export const TITLE_PRESETS: readonly TitlePreset[] = ["standard", "compact", "minimal"];

export type SetPlan = (f: (p: ExamPlanWire) => ExamPlanWire) => void;

export const DEFAULT_LAYOUT: ExamLayoutWire = { paper: "a4", titlePreset: "standard", sealline: false };

export function defaultPlan(subject: string | null | undefined): ExamPlanWire {
  return {
    name: "",
    subject: subject || "数学",
    totalScore: 0,
    durationMin: 120,
    variant: "student",
    groups: [],
    layout: { ...DEFAULT_LAYOUT },
    allowMissing: false,
  };
}

// A stored plan (draft, archive, fallback) in the wire shape; nulls become absent.
export function fromStored(v: unknown, subject: string): ExamPlanWire | null {
  if (!v || typeof v !== "object" || !Array.isArray((v as { groups?: unknown }).groups)) return null;
  const o = v as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === "string" ? x : undefined);
  const int = (x: unknown) => (typeof x === "number" && Number.isInteger(x) ? x : undefined);
  const groups: ExamGroupWire[] = (o.groups as unknown[]).filter((g) => g && typeof g === "object").map((g) => {
    const gg = g as Record<string, unknown>;
    const items = Array.isArray(gg.items) ? gg.items : [];
    return {
      title: text(gg.title) ?? "",
      ...(text(gg.instruction) !== undefined ? { instruction: text(gg.instruction) } : {}),
      items: items
        .filter((i): i is Record<string, unknown> => !!i && typeof i === "object" && typeof (i as { qid?: unknown }).qid === "string")
        .map((i) => ({
          qid: i.qid as string,
          score: int(i.score) ?? 0,
          ...(int(i.spacingAfterMm) ? { spacingAfterMm: int(i.spacingAfterMm) } : {}),
        })),
    };
  });
  const layout = o.layout && typeof o.layout === "object" ? (o.layout as Record<string, unknown>) : null;
  const preset = text(layout?.titlePreset);
  const plan: ExamPlanWire = {
    ...(text(o.examId) ? { examId: text(o.examId) } : {}),
    name: text(o.name) ?? "",
    subject: text(o.subject) || subject || "数学",
    totalScore: 0,
    ...(text(o.examDate) ? { examDate: text(o.examDate) } : {}),
    ...(int(o.durationMin) !== undefined ? { durationMin: int(o.durationMin) } : {}),
    ...(text(o.notice) ? { notice: text(o.notice) } : {}),
    variant: VARIANTS.includes(o.variant as Variant) ? (o.variant as Variant) : "student",
    ...(text(o.template) ? { template: text(o.template) } : {}),
    groups,
    ...(layout
      ? {
          layout: {
            paper: text(layout.paper) ?? "a4",
            titlePreset: TITLE_PRESETS.includes(preset as TitlePreset) ? (preset as TitlePreset) : "standard",
            sealline: layout.sealline === true,
          },
        }
      : {}),
    allowMissing: o.allowMissing === true,
  };
  return withTotal(plan);
}

export function itemCount(plan: Pick<ExamPlanWire, "groups">): number {
  return plan.groups.reduce((n, g) => n + g.items.length, 0);
}

export function scoreSum(plan: ExamPlanWire): number {
  return plan.groups.reduce((n, g) => n + g.items.reduce((m, i) => m + i.score, 0), 0);
}

// Every change goes through this: the total is never typed.
export function withTotal(plan: ExamPlanWire): ExamPlanWire {
  const total = scoreSum(plan);
  return plan.totalScore === total ? plan : { ...plan, totalScore: total };
}

export function withoutExamId(plan: ExamPlanWire): ExamPlanWire {
  const { examId: _id, ...rest } = plan;
  void _id;
  return rest;
}

// Plans are compared as their serialised text.
export function planKey(plan: ExamPlanWire | null): string {
  return plan ? JSON.stringify(plan) : "";
}

const NUMERALS = ["一", "二", "三", "四", "五", "六", "七", "八", "九", "十"];

// The numeral of the n-th group (from 1).
export function numeral(n: number): string {
  return n >= 1 && n <= NUMERALS.length ? NUMERALS[n - 1] : `第${n}`;
}

export const BUCKETS = ["单选题", "多选题", "判断题", "填空题", "解答题", "其他"] as const;
export type Bucket = (typeof BUCKETS)[number];

export function bucketOf(r: Pick<QuestionRecord, "kind" | "choiceArity"> | undefined): Bucket {
  switch (r?.kind) {
    case "choice":
      return r.choiceArity === "multi" ? "多选题" : "单选题";
    case "judge":
      return "判断题";
    case "fill":
      return "填空题";
    case "solve":
    case "material":
      return "解答题";
    default:
      return "其他";
  }
}

export const AUTO_SCORE = 5;

// The basket in groups by kind, in bucket order, each question at 5 points.
export function autoGroups(basket: readonly string[], records: ReadonlyMap<string, QuestionRecord>): ExamGroupWire[] {
  const byBucket = new Map<Bucket, string[]>();
  for (const qid of basket) {
    const b = bucketOf(records.get(qid));
    byBucket.set(b, [...(byBucket.get(b) ?? []), qid]);
  }
  const groups: ExamGroupWire[] = [];
  for (const b of BUCKETS) {
    const ids = byBucket.get(b);
    if (!ids) continue;
    groups.push({ title: `${numeral(groups.length + 1)}、${b}`, items: ids.map((qid) => ({ qid, score: AUTO_SCORE })) });
  }
  return groups;
}

export function newGroupTitle(existing: number): string {
  return `${numeral(existing + 1)}、新分组`;
}

// The plan without group `index`; the groups after it that still carry the
// numeral of their place ("二、…" second) move up to the numeral of their new
// place. Titles numbered otherwise stay as the teacher wrote them.
export function withoutGroup(plan: ExamPlanWire, index: number): ExamPlanWire {
  const groups = plan.groups
    .filter((_, i) => i !== index)
    .map((g, i) => {
      if (i < index) return g;
      const old = `${numeral(i + 2)}、`;
      return g.title.startsWith(old) ? { ...g, title: `${numeral(i + 1)}、${g.title.slice(old.length)}` } : g;
    });
  return withTotal({ ...plan, groups });
}

// What a typed score field does: a non-negative integer up to 999 applies at
// once; anything else waits and becomes 0 when the field is left.
export function typedScore(text: string): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const n = Number(text.trim());
  return n <= 999 ? n : null;
}

// "时长(分钟)": a positive integer up to 600, else cleared.
export function typedDuration(text: string): number | undefined {
  if (!/^\d+$/.test(text.trim())) return undefined;
  const n = Number(text.trim());
  return n >= 1 && n <= 600 ? n : undefined;
}

// Why "导出 PDF" cannot run for this plan (a message key), or null.
export function exportBlocker(plan: ExamPlanWire): "noGroup" | "emptyGroup" | null {
  if (plan.groups.length === 0) return "noGroup";
  if (plan.groups.some((g) => g.items.length === 0)) return "emptyGroup";
  return null;
}

export function previewEligible(plan: ExamPlanWire): boolean {
  return exportBlocker(plan) === null && plan.totalScore > 0 && plan.name.trim() !== "";
}

export function worthSaving(plan: ExamPlanWire): boolean {
  return plan.name.trim() !== "" || itemCount(plan) > 0;
}

// Whether the PDF on show no longer matches what would be exported now.
export function pdfOutdated(s: {
  hasResult: boolean;
  plan: ExamPlanWire;
  exportedPlan: ExamPlanWire | null;
  templateRevision: number;
  exportedTemplateRevision: number;
  texDirty: boolean;
}): boolean {
  if (!s.hasResult) return false;
  return (
    planKey(withoutExamId(s.plan)) !== planKey(s.exportedPlan && withoutExamId(s.exportedPlan)) ||
    s.templateRevision !== s.exportedTemplateRevision ||
    s.texDirty
  );
}

// Whole seconds still expected from an earlier render's duration.
export function remainingSeconds(estimateMs: number, elapsedMs: number): number {
  return Math.max(0, Math.ceil((estimateMs - elapsedMs) / 1000));
}

// ---- page estimate -------------------------------------------------------

export const PAGE_WIDTH = 794;
export const PAGE_HEIGHT = 1123;
export const USABLE_HEIGHT = 1011;
const HEADER_HEIGHT: Record<TitlePreset, number> = { standard: 118, compact: 88, minimal: 60 };
export const PX_PER_MM = 96 / 25.4;

export type Block =
  | { kind: "header"; height: number }
  | { kind: "group"; group: number; height: number }
  | { kind: "question"; group: number; item: number; qid: string; height: number };

export function questionHeight(stemLength: number, spacingMm = 0): number {
  const lines = Math.max(1, Math.ceil(stemLength / 42));
  return 72 + Math.min(144, 18 * lines) + spacingMm * PX_PER_MM;
}

// The plan's blocks laid out on pages: a block opens a new page when the
// page already holds one and it does not fit.
export function paginate(plan: Pick<ExamPlanWire, "groups" | "layout">, stemLength: (qid: string) => number): Block[][] {
  const blocks: Block[] = [{ kind: "header", height: HEADER_HEIGHT[plan.layout?.titlePreset ?? "standard"] }];
  plan.groups.forEach((g, gi) => {
    blocks.push({ kind: "group", group: gi, height: 50 + (g.instruction ? 20 : 0) });
    g.items.forEach((it, ii) =>
      blocks.push({ kind: "question", group: gi, item: ii, qid: it.qid, height: questionHeight(stemLength(it.qid), it.spacingAfterMm ?? 0) }),
    );
  });
  const pages: Block[][] = [[]];
  let used = 0;
  for (const b of blocks) {
    const page = pages[pages.length - 1];
    if (page.length > 0 && used + b.height > USABLE_HEIGHT) {
      pages.push([b]);
      used = b.height;
    } else {
      page.push(b);
      used += b.height;
    }
  }
  return pages;
}

// Moves plan items: `to` is before the item at (group, item), or the end of a group.
export function moveItem(
  plan: ExamPlanWire,
  from: { group: number; item: number },
  to: { group: number; item?: number },
): ExamPlanWire {
  const moving = plan.groups[from.group]?.items[from.item];
  if (!moving) return plan;
  if (to.group === from.group && to.item === from.item) return plan;
  const groups = plan.groups.map((g) => ({ ...g, items: [...g.items] }));
  let targetIndex = to.item ?? groups[to.group].items.length;
  groups[from.group].items.splice(from.item, 1);
  if (to.group === from.group && to.item !== undefined && from.item < to.item) targetIndex -= 1;
  if (to.item === undefined) targetIndex = groups[to.group].items.length;
  groups[to.group].items.splice(targetIndex, 0, moving);
  return withTotal({ ...plan, groups });
}

// ---- templates -----------------------------------------------------------

export const BUILTIN_DEFAULT: TemplateInfo = { id: "default", name: "默认（A4·小四）", source: "builtin", paper: "a4", sealline: false,
  badOverride: false, hasRawPreamble: false };

export const SCENARIOS: readonly { key: string; variant: Variant; preset: TitlePreset }[] = [
  { key: "gaokao-standard", variant: "student", preset: "standard" },
  { key: "school-standard", variant: "student", preset: "standard" },
  { key: "daily-practice", variant: "mixed", preset: "compact" },
  { key: "workbook", variant: "student", preset: "compact" },
  { key: "mistake-collection", variant: "teacher", preset: "minimal" },
];

// The plan with a template chosen.
export function applyTemplate(plan: ExamPlanWire, t: TemplateInfo): ExamPlanWire {
  const next: ExamPlanWire = { ...plan };
  if (t.id === "default") delete next.template;
  else next.template = t.id;
  if (t.defaultVariant) next.variant = t.defaultVariant;
  const preset = t.titlePreset ?? undefined;
  if (next.layout) {
    next.layout = {
      ...next.layout,
      ...(typeof t.sealline === "boolean" ? { sealline: t.sealline } : {}),
      ...(preset ? { titlePreset: preset } : {}),
    };
  } else if (preset) {
    next.layout = { ...DEFAULT_LAYOUT, titlePreset: preset, ...(typeof t.sealline === "boolean" ? { sealline: t.sealline } : {}) };
  }
  return next;
}

export interface TemplateForm {
  id: string;
  name: string;
  paper: string;
  zihao: string;
  sealline: boolean;
  rawPreamble: string;
  scenario?: string;
  defaultVariant?: Variant;
  titlePreset?: TitlePreset;
}

export const NEW_TEMPLATE_FORM: TemplateForm = { id: "", name: "", paper: "a4", zihao: "-4", sealline: false, rawPreamble: "" };

export type TemplateRule = "id" | "exists" | "zihao" | "paper" | "scenario" | "name" | "preamble";

const RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])$/i;
const bytes = (s: string) => new TextEncoder().encode(s).length;

export function templateIdValid(id: string): boolean {
  return /^[a-z0-9_][a-z0-9_-]{0,63}$/.test(id) && !RESERVED.test(id);
}

// The first rule the form breaks, in rule order, or null.
export function templateFormError(form: TemplateForm, creating: boolean, existing: readonly string[]): TemplateRule | null {
  if (!templateIdValid(form.id)) return "id";
  if (creating && existing.includes(form.id)) return "exists";
  if (!/^[0-9-]{1,8}$/.test(form.zihao.trim())) return "zihao";
  if (form.paper !== "a4" && form.paper !== "a3") return "paper";
  if (form.scenario && (!form.defaultVariant || !form.titlePreset)) return "scenario";
  if (bytes(form.name.trim()) > 128) return "name";
  if (bytes(form.rawPreamble.trim()) > 65536) return "preamble";
  return null;
}

export function templateWire(form: TemplateForm): Record<string, unknown> {
  const name = form.name.trim();
  const preamble = form.rawPreamble.trim();
  return {
    ...(name ? { name } : {}),
    paper: form.paper,
    zihao: form.zihao.trim(),
    sealline: form.sealline,
    ...(preamble ? { rawPreamble: preamble } : {}),
    scenario: form.scenario ?? null,
    defaultVariant: form.defaultVariant ?? null,
    titlePreset: form.titlePreset ?? null,
  };
}

