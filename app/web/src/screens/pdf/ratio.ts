// How finely a PDF page is drawn: the device's pixel ratio, at most 2, and
// never more than 16 million canvas pixels for the page.
export const MAX_CANVAS_PIXELS = 16_000_000;

export function pixelRatio(devicePixelRatio: number, width: number, height: number): number {
  return Math.min(devicePixelRatio || 1, 2, Math.sqrt(MAX_CANVAS_PIXELS / (width * height)));
}

export const ZOOM_STEP = 0.25;
export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 3;

export function nextZoom(zoom: number, direction: 1 | -1): number {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round((zoom + direction * ZOOM_STEP) * 100) / 100));
}
