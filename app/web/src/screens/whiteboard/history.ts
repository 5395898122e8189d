// The whiteboard's drawing and its undo history. Nothing here is saved.

export interface Point {
  x: number;
  y: number;
}

export type Element =
  | { id: string; kind: "stroke"; points: Point[]; colour: string; width: number }
  | { id: string; kind: "rect" | "ellipse" | "line"; from: Point; to: Point; colour: string; width: number }
  | { id: string; kind: "text"; at: Point; text: string; colour: string; size: number };

export interface History {
  past: Element[][];
  present: Element[];
  future: Element[][];
}

export const EMPTY: History = { past: [], present: [], future: [] };

let counter = 0;
export function elementId(now = Date.now()): string {
  return now.toString(36) + "-" + counter++;
}

// Shapes of no size and strokes of one point draw nothing.
export function drawsSomething(e: Element): boolean {
  if (e.kind === "stroke") return e.points.length > 1;
  if (e.kind === "text") return e.text.trim() !== "";
  return e.from.x !== e.to.x || e.from.y !== e.to.y;
}

export function add(h: History, e: Element): History {
  if (!drawsSomething(e)) return h;
  return { past: [...h.past, h.present], present: [...h.present, e], future: [] };
}

export function undo(h: History): History {
  if (!h.past.length) return h;
  return { past: h.past.slice(0, -1), present: h.past[h.past.length - 1], future: [h.present, ...h.future] };
}

export function redo(h: History): History {
  if (!h.future.length) return h;
  return { past: [...h.past, h.present], present: h.future[0], future: h.future.slice(1) };
}

export const MIN_ZOOM = 0.25;
export const MAX_ZOOM = 8;

export interface View {
  x: number;
  y: number;
  scale: number;
}

// The view zoomed by `factor` so that the point under the pointer stays put.
export function zoomAt(v: View, factor: number, at: Point): View {
  const scale = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, v.scale * factor));
  const k = scale / v.scale;
  return { scale, x: at.x - (at.x - v.x) * k, y: at.y - (at.y - v.y) * k };
}
