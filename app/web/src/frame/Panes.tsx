// The horizontal pane group: sidebar, main and inspector, sized in per cent
// of the width, with a drag handle between neighbours.
import { useRef, type ReactNode } from "react";
import { clampPane, PANE_LIMITS } from "./layout";
import type { PaneSizes } from "./settings";

export function mainSize(sizes: PaneSizes, open: { sidebar: boolean; inspector: boolean }): number {
  return 100 - (open.sidebar ? sizes.sidebar : 0) - (open.inspector ? sizes.inspector : 0);
}

function Handle({ onDrag, onEnd }: { onDrag: (dxPercent: number) => void; onEnd: () => void }) {
  const start = useRef<{ x: number; width: number } | null>(null);
  return (
    <div
      className="lr-pane-handle"
      role="separator"
      aria-orientation="vertical"
      onPointerDown={(e) => {
        const group = (e.currentTarget.parentElement as HTMLElement).getBoundingClientRect();
        start.current = { x: e.clientX, width: group.width };
        e.currentTarget.setPointerCapture(e.pointerId);
      }}
      onPointerMove={(e) => {
        if (!start.current) return;
        onDrag(((e.clientX - start.current.x) / start.current.width) * 100);
        start.current.x = e.clientX;
      }}
      onPointerUp={() => {
        if (start.current) onEnd();
        start.current = null;
      }}
    />
  );
}

// `waiting`: the panes belong to a library about to be replaced: drawn, but
// neither clicked nor focused until the open has ended.
export function PaneGroup({
  waiting = false,
  sizes,
  open,
  onResize,
  onResizeEnd,
  sidebar,
  main,
  inspector,
}: {
  waiting?: boolean;
  sizes: PaneSizes;
  open: { sidebar: boolean; inspector: boolean };
  onResize: (s: PaneSizes) => void;
  onResizeEnd: () => void;
  sidebar: ReactNode;
  main: ReactNode;
  inspector: ReactNode;
}) {
  const fits = (s: PaneSizes) => mainSize(s, open) >= PANE_LIMITS.main.min;
  const resize = (pane: "sidebar" | "inspector", delta: number) => {
    const next = { ...sizes, [pane]: clampPane(pane, sizes[pane] + delta) };
    if (fits(next)) onResize(next);
  };
  return (
    <div className="lr-panes" inert={waiting} aria-busy={waiting || undefined} data-waiting={waiting || undefined}>
      {open.sidebar && (
        <>
          <aside className="lr-pane lr-pane-sidebar" style={{ width: `${sizes.sidebar}%` }} data-pane="sidebar">
            {sidebar}
          </aside>
          <Handle onDrag={(d) => resize("sidebar", d)} onEnd={onResizeEnd} />
        </>
      )}
      <section className="lr-pane lr-pane-main" style={{ width: `${mainSize(sizes, open)}%` }} data-pane="main">
        {main}
      </section>
      {open.inspector && (
        <>
          <Handle onDrag={(d) => resize("inspector", -d)} onEnd={onResizeEnd} />
          <aside className="lr-pane lr-pane-inspector" style={{ width: `${sizes.inspector}%` }} data-pane="inspector">
            {inspector}
          </aside>
        </>
      )}
    </div>
  );
}
