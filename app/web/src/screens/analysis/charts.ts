// The geometry of the analysis charts, kept apart from React so that the
// rules (scales, low-confidence marks, the graph layout) can be checked alone.
import type { ChapterNode } from "../browser/filters";
import type { Bucket, Distribution, KpStat, TrendPoint, QualityPoint } from "../../frame/wire";
export type { Bucket, Distribution, KpStat, TrendPoint, QualityPoint };

// Fewer attempts than this and a figure is not trusted.
export const LOW_CONFIDENCE_ATTEMPTS = 30;

export function lowConfidence(attempts: number | null | undefined): boolean {
  return typeof attempts !== "number" || !Number.isFinite(attempts) || attempts < LOW_CONFIDENCE_ATTEMPTS;
}

export const percent = (fraction: number) => Math.round(fraction * 100);

// ---- accuracy distribution

export interface Bar {
  count: number;
  low: number;
  height: number; // px
  lowHeight: number; // px, the bottom part
  lowerBound: number; // percent
  range: string;
}

export const MIN_BAR = 4;

// One bar per bucket, scaled to the largest count over `area` pixels.
export function histogramBars(buckets: readonly Bucket[], area: number): Bar[] {
  const max = Math.max(0, ...buckets.map((b) => b.count));
  return buckets.map((b) => {
    const height = b.count > 0 && max > 0 ? Math.max(MIN_BAR, (b.count / max) * area) : 0;
    const low = Math.min(b.lowConfidence, b.count);
    return {
      count: b.count,
      low,
      height,
      lowHeight: b.count > 0 ? (height * low) / b.count : 0,
      lowerBound: percent(b.lo),
      range: `${percent(b.lo)}-${percent(b.hi)}%`,
    };
  });
}

export const lowConfidenceTotal = (buckets: readonly Bucket[]) => buckets.reduce((n, b) => n + b.lowConfidence, 0);

// ---- knowledge points and trend

export const TREND = { width: 720, height: 360, left: 50, right: 696, top: 24, plot: 280, dateLabelY: 322 };
// The date labels' type (11 px, turned by -30°): a character's advance,
// wide ones (CJK) and the rest, and the height of a line.
const LABEL_FONT = { wide: 11, narrow: 6.5, line: 11 };
const SIN30 = 0.5;
const COS30 = Math.sqrt(3) / 2;

export interface PlacedTrendPoint extends TrendPoint {
  x: number;
  y: number;
  hollow: boolean;
}

export function trendY(p: number): number {
  return TREND.top + (1 - p) * TREND.plot;
}

export function layoutTrend(points: readonly TrendPoint[]): PlacedTrendPoint[] {
  const span = TREND.right - TREND.left;
  const middle = (TREND.left + TREND.right) / 2;
  const times = points.map((p) => Date.parse(p.date));
  const parsed = times.every((t) => !Number.isNaN(t));
  const min = Math.min(...times);
  const max = Math.max(...times);
  return points.map((p, i) => {
    let x: number;
    if (points.length === 1) x = middle;
    else if (!parsed) x = TREND.left + (span * i) / (points.length - 1);
    else x = max === min ? middle : TREND.left + ((times[i] - min) / (max - min)) * span;
    return { ...p, x, y: trendY(p.avgPValue), hollow: p.lowConfidence > 0 };
  });
}

const labelWidth = (text: string) =>
  [...text].reduce((w, c) => w + (c.codePointAt(0)! > 0x2e80 ? LABEL_FONT.wide : LABEL_FONT.narrow), 0);

// How far apart (in chart units) two date labels must stand so that the
// boxes of their turned text do not meet: the widest label's run across.
export function dateLabelGap(dates: readonly string[]): number {
  const widest = Math.max(0, ...dates.map(labelWidth));
  return Math.ceil(widest * COS30 + LABEL_FONT.line * SIN30) + 4;
}

// The points whose dates are written under the axis: from the first on,
// each one at least the gap past the last written; the last point's date is
// always written, in place of the one before it when they would meet.
export function dateLabels(points: readonly PlacedTrendPoint[]): number[] {
  if (points.length === 0) return [];
  const gap = dateLabelGap(points.map((p) => p.date));
  const shown = [0];
  for (let i = 1; i < points.length; i++) if (points[i].x - points[shown[shown.length - 1]].x >= gap) shown.push(i);
  const last = points.length - 1;
  if (shown[shown.length - 1] !== last) {
    if (shown.length > 1 && points[last].x - points[shown[shown.length - 1]].x < gap) shown.pop();
    if (points[last].x - points[shown[shown.length - 1]].x >= gap) shown.push(last);
  }
  return shown;
}

// ---- quality matrix

export const MATRIX = { width: 720, height: 520, left: 64, plotWidth: 632, top: 24, plotHeight: 440 };

export interface PlacedQualityPoint extends QualityPoint {
  x: number;
  y: number;
  hollow: boolean;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function matrixX(p: number): number {
  return MATRIX.left + clamp(p, 0, 1) * MATRIX.plotWidth;
}
export function matrixY(d: number): number {
  return MATRIX.top + ((1 - clamp(d, -1, 1)) / 2) * MATRIX.plotHeight;
}

// Of the questions the index lists (those with either figure), how many
// lack the one or the other: they are not drawn.
export function matrixGaps(points: readonly QualityPoint[]): { noDiscrimination: number; noPValue: number } {
  let noDiscrimination = 0;
  let noPValue = 0;
  for (const q of points) {
    const p = typeof q.pValue === "number";
    const d = typeof q.discrimination === "number";
    if (p && !d) noDiscrimination++;
    else if (d && !p) noPValue++;
  }
  return { noDiscrimination, noPValue };
}

// Questions without both figures are left out.
export function layoutMatrix(points: readonly QualityPoint[]): PlacedQualityPoint[] {
  return points
    .filter((q) => typeof q.pValue === "number" && typeof q.discrimination === "number")
    .map((q) => ({
      ...q,
      x: matrixX(q.pValue!),
      y: matrixY(q.discrimination!),
      hollow: lowConfidence(q.attempts),
    }));
}

// ---- chapters

export interface ChapterOption {
  path: string;
  label: string;
}

// Every chapter of the tree, two spaces of indent per level.
export function chapterChoices(tree: readonly ChapterNode[]): ChapterOption[] {
  const out: ChapterOption[] = [];
  const walk = (n: ChapterNode, level: number) => {
    out.push({ path: n.path, label: "  ".repeat(level) + n.name });
    n.children.forEach((c) => walk(c, level + 1));
  };
  tree.forEach((n) => walk(n, 0));
  return out;
}

// ---- knowledge graph

export const GRAPH_LIMITS = { nodes: 1000, relations: 2000, depth: 50, name: 14 };

export interface GraphNode {
  id: string;
  name: string;
}
export interface GraphRelation {
  from: string; // the prerequisite
  to: string;
}
export interface PlacedNode extends GraphNode {
  label: string;
  depth: number;
  x: number;
  y: number;
}
export interface Graph {
  nodes: PlacedNode[];
  relations: GraphRelation[];
  truncated: boolean;
}

export function chapterGraph(tree: readonly ChapterNode[]): { nodes: GraphNode[]; relations: GraphRelation[] } {
  const nodes: GraphNode[] = [];
  const relations: GraphRelation[] = [];
  const walk = (n: ChapterNode) => {
    nodes.push({ id: n.path, name: n.name });
    for (const c of n.children) {
      relations.push({ from: n.path, to: c.path });
      walk(c);
    }
  };
  tree.forEach(walk);
  return { nodes, relations };
}

export function shortName(name: string): string {
  const chars = [...name];
  return chars.length > GRAPH_LIMITS.name ? chars.slice(0, GRAPH_LIMITS.name).join("") + "…" : name;
}

// Depth is the longest chain of prerequisites among the shown relations;
// self-relations and relations to hidden nodes do not count, a cycle is cut
// where it closes and no node goes deeper than the limit.
export function layoutGraph(allNodes: readonly GraphNode[], allRelations: readonly GraphRelation[]): Graph {
  const nodes = allNodes.slice(0, GRAPH_LIMITS.nodes);
  const relations = allRelations.slice(0, GRAPH_LIMITS.relations);
  const shown = new Set(nodes.map((n) => n.id));
  const before = new Map<string, string[]>();
  for (const r of relations) {
    if (r.from === r.to || !shown.has(r.from) || !shown.has(r.to)) continue;
    const list = before.get(r.to) ?? [];
    list.push(r.from);
    before.set(r.to, list);
  }
  const depth = new Map<string, number>();
  const visiting = new Set<string>();
  const depthOf = (id: string): number => {
    const known = depth.get(id);
    if (known !== undefined) return known;
    if (visiting.has(id)) return -1; // the edge that closes a cycle is cut
    visiting.add(id);
    let d = 0;
    for (const p of before.get(id) ?? []) {
      const pd = depthOf(p);
      if (pd >= 0) d = Math.max(d, pd + 1);
    }
    visiting.delete(id);
    d = Math.min(d, GRAPH_LIMITS.depth);
    depth.set(id, d);
    return d;
  };
  const row = new Map<number, number>();
  const placed = nodes.map((n) => {
    const d = depthOf(n.id);
    const at = row.get(d) ?? 0;
    row.set(d, at + 1);
    return { ...n, label: shortName(n.name), depth: d, x: 80 + 240 * d, y: 80 + 76 * at };
  });
  return {
    nodes: placed,
    relations: relations.filter((r) => r.from !== r.to && shown.has(r.from) && shown.has(r.to)),
    truncated: allNodes.length > nodes.length || allRelations.length > relations.length,
  };
}
