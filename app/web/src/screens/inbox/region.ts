// The OCR region on a page image, in fractions of the image; the whole
// image is {0, 0, 1, 1}. Values are rounded to 12 decimals so that a region
// read back compares equal to the one drawn.
import type { OcrRegion } from "../../frame/wire";

export const WHOLE: OcrRegion = { x: 0, y: 0, width: 1, height: 1 };
const MIN = 0.01;

export const round12 = (v: number) => Math.round(v * 1e12) / 1e12;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const rounded = (r: OcrRegion): OcrRegion => ({ x: round12(r.x), y: round12(r.y), width: round12(r.width), height: round12(r.height) });

export const isWhole = (r: OcrRegion) => r.x === 0 && r.y === 0 && r.width === 1 && r.height === 1;

export function isValidRegion(r: OcrRegion): boolean {
  const vals = [r.x, r.y, r.width, r.height];
  if (!vals.every(Number.isFinite)) return false;
  return r.x >= 0 && r.y >= 0 && r.width >= MIN && r.height >= MIN && r.x + r.width <= 1 + 1e-12 && r.y + r.height <= 1 + 1e-12;
}

// A rectangle drawn from one point to another, either way round.
export function drawn(ax: number, ay: number, bx: number, by: number): OcrRegion {
  const x0 = clamp(Math.min(ax, bx), 0, 1 - MIN);
  const y0 = clamp(Math.min(ay, by), 0, 1 - MIN);
  const x1 = clamp(Math.max(ax, bx), x0 + MIN, 1);
  const y1 = clamp(Math.max(ay, by), y0 + MIN, 1);
  return rounded({ x: x0, y: y0, width: x1 - x0, height: y1 - y0 });
}

// The same size at a new place, kept inside the image.
export function moved(r: OcrRegion, dx: number, dy: number): OcrRegion {
  return rounded({ ...r, x: clamp(r.x + dx, 0, 1 - r.width), y: clamp(r.y + dy, 0, 1 - r.height) });
}

export type Corner = "nw" | "ne" | "sw" | "se";

// A corner dragged to a point; the opposite corner stays.
export function resized(r: OcrRegion, corner: Corner, px: number, py: number): OcrRegion {
  let left = r.x, top = r.y, right = r.x + r.width, bottom = r.y + r.height;
  if (corner === "nw" || corner === "sw") left = clamp(px, 0, right - MIN);
  else right = clamp(px, left + MIN, 1);
  if (corner === "nw" || corner === "ne") top = clamp(py, 0, bottom - MIN);
  else bottom = clamp(py, top + MIN, 1);
  return rounded({ x: left, y: top, width: right - left, height: bottom - top });
}

// One arrow-key step, ten with Shift.
export const arrowStep = (shift: boolean) => (shift ? 10 : 1) / 400;
