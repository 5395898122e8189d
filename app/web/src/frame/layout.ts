// How the workspace adapts to the window: width classes, which panes are
// open, and what the left and right toggles do.
import { useEffect, useState } from "react";

export type WidthClass = "wide" | "medium" | "narrow";

export function widthClassOf(innerWidth: number): WidthClass {
  if (innerWidth >= 1100) return "wide";
  if (innerWidth >= 800) return "medium";
  return "narrow";
}

export function useWidthClass(): WidthClass {
  const [c, setC] = useState(() => widthClassOf(window.innerWidth));
  useEffect(() => {
    const on = () => setC(widthClassOf(window.innerWidth));
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return c;
}

export const PANE_LIMITS = {
  sidebar: { min: 12, max: 30, size: 18 },
  main: { min: 30, size: 52 },
  inspector: { min: 22, max: 40, size: 30 },
} as const;

// Which panes are open after a change of width class or pins.
export function panesFor(width: WidthClass, leftPinned: boolean, rightPinned: boolean) {
  return {
    sidebar: leftPinned || width === "wide" || width === "medium",
    inspector: rightPinned || width === "wide",
  };
}

// A toggle acts on the pane when the window is wide or the side is pinned,
// else on the side's sheet.
export function toggleTarget(width: WidthClass, pinned: boolean): "pane" | "sheet" {
  return width === "wide" || pinned ? "pane" : "sheet";
}

export function clampPane(pane: "sidebar" | "inspector", size: number): number {
  const l = PANE_LIMITS[pane];
  return Math.min(l.max, Math.max(l.min, Math.round(size * 10) / 10));
}
