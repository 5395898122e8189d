// The editing view of the paper: estimated A4 pages with the header, group
// headings and question blocks; questions move by dragging their handle.
import { useEffect, useRef, useState } from "react";
import { useT } from "../../texts/react";
import { Markup } from "../question/Display";
import type { QuestionRecord } from "../question/record";
import { DEFAULT_LAYOUT, moveItem, PAGE_HEIGHT, PAGE_WIDTH, paginate, TITLE_PRESETS, type ExamPlanWire, type SetPlan, type TitlePreset } from "./plan";

const DRAG_START_PX = 6;

export function canvasZoom(columnWidth: number): number {
  return Math.min(1, Math.max(0.35, Math.floor((columnWidth / PAGE_WIDTH) * 100) / 100));
}

export function PaperCanvas({
  plan,
  setPlan,
  record,
  library,
}: {
  plan: ExamPlanWire;
  setPlan: SetPlan;
  record: (qid: string) => QuestionRecord | undefined;
  library: string | null;
}) {
  const t = useT("exam");
  const box = useRef<HTMLDivElement>(null);
  const [zoom, setZoom] = useState(0.5);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setZoom(canvasZoom(el.clientWidth)));
    observer.observe(el);
    setZoom(canvasZoom(el.clientWidth));
    return () => observer.disconnect();
  }, []);

  const pages = paginate(plan, (qid) => record(qid)?.stem.length ?? 0);
  const layout = plan.layout ?? DEFAULT_LAYOUT;
  const setLayout = (patch: Partial<typeof layout>) => setPlan((p) => ({ ...p, layout: { ...(p.layout ?? DEFAULT_LAYOUT), ...patch } }));

  const drag = useRef<{ group: number; item: number; x: number; y: number; moving: boolean } | null>(null);
  const onPointerDown = (e: React.PointerEvent, group: number, item: number) => {
    drag.current = { group, item, x: e.clientX, y: e.clientY, moving: false };
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (d && !d.moving && Math.hypot(e.clientX - d.x, e.clientY - d.y) >= DRAG_START_PX) d.moving = true;
  };
  const onPointerUp = (e: React.PointerEvent) => {
    const d = drag.current;
    drag.current = null;
    if (!d?.moving) return;
    const under = document.elementFromPoint(e.clientX, e.clientY) as HTMLElement | null;
    const q = under?.closest<HTMLElement>("[data-canvas-item]");
    const g = under?.closest<HTMLElement>("[data-canvas-group]");
    if (q) {
      const [group, item] = q.dataset.canvasItem!.split(":").map(Number);
      setPlan((p) => moveItem(p, d, { group, item }));
    } else if (g) {
      setPlan((p) => moveItem(p, d, { group: Number(g.dataset.canvasGroup) }));
    }
  };

  return (
    <section className="lr-composer-section lr-canvas">
      <div className="lr-section-head">
        <label className="lr-inline-field">
          {t("canvas.preset")}
          <select value={layout.titlePreset} onChange={(e) => setLayout({ titlePreset: e.target.value as TitlePreset })}>
            {TITLE_PRESETS.map((p) => (
              <option key={p} value={p}>
                {t("presets." + p)}
              </option>
            ))}
          </select>
        </label>
        <label className="lr-check">
          <input type="checkbox" checked={layout.sealline} onChange={(e) => setLayout({ sealline: e.target.checked })} />
          {t("canvas.sealline")}
        </label>
        <span className="lr-page-estimate" data-pages={pages.length}>
          {t("canvas.pages", { count: pages.length })}
        </span>
      </div>
      <p className="lr-muted lr-small">{t("canvas.hint")}</p>
      <div className="lr-canvas-pages" ref={box} onPointerMove={onPointerMove} onPointerUp={onPointerUp}>
        {pages.map((blocks, pi) => (
          <div key={pi} className="lr-canvas-page-frame" style={{ width: PAGE_WIDTH * zoom, height: PAGE_HEIGHT * zoom }}>
            <div className="lr-canvas-page" style={{ width: PAGE_WIDTH, height: PAGE_HEIGHT, transform: `scale(${zoom})` }} data-sealline={layout.sealline || undefined}>
              {blocks.map((b) => {
                if (b.kind === "header")
                  return (
                    <div key="h" className="lr-canvas-header" data-preset={layout.titlePreset} style={{ height: b.height }}>
                      {plan.name.trim() || t("canvas.untitled")}
                    </div>
                  );
                if (b.kind === "group") {
                  const g = plan.groups[b.group];
                  return (
                    <div key={`g${b.group}`} className="lr-canvas-group" data-canvas-group={b.group} style={{ height: b.height }}>
                      <strong>{g.title || t("groups.groupTitle", { n: b.group + 1 })}</strong>
                      {g.instruction && <div className="lr-small">{g.instruction}</div>}
                    </div>
                  );
                }
                const it = plan.groups[b.group].items[b.item];
                const r = record(b.qid);
                return (
                  <div key={b.qid} className="lr-canvas-question" data-canvas-item={`${b.group}:${b.item}`} style={{ minHeight: b.height }}>
                    <span
                      className="lr-drag-handle"
                      role="button"
                      aria-label={t("canvas.move")}
                      title={t("canvas.move")}
                      onPointerDown={(e) => onPointerDown(e, b.group, b.item)}
                    >
                      ⋮⋮
                    </span>
                    <div className="lr-canvas-stem">
                      {r ? <Markup text={r.stem} ctx={{ id: b.qid, library, query: "" }} block /> : <span className="lr-muted">{t("canvas.placeholder")}</span>}
                      <span className="lr-muted lr-small">{b.qid}</span>
                    </div>
                    <label className="lr-inline-field lr-small">
                      {t("canvas.spacing")}
                      <input
                        type="range"
                        min={0}
                        max={100}
                        value={it.spacingAfterMm ?? 0}
                        onChange={(e) => {
                          const mm = Number(e.target.value);
                          setPlan((p) => ({
                            ...p,
                            groups: p.groups.map((g, gi) =>
                              gi !== b.group
                                ? g
                                : {
                                    ...g,
                                    items: g.items.map((x, ii) => {
                                      if (ii !== b.item) return x;
                                      const { spacingAfterMm: _s, ...rest } = x;
                                      void _s;
                                      return mm ? { ...rest, spacingAfterMm: mm } : rest;
                                    }),
                                  },
                            ),
                          }));
                        }}
                      />
                    </label>
                  </div>
                );
              })}
              <div className="lr-canvas-page-number">{t("canvas.page", { page: pi + 1, total: pages.length })}</div>
            </div>
          </div>
        ))}
      </div>
    </section>
  );
}
