// The editing view of the paper: estimated A4 pages with the header, group
// headings and question blocks; questions move by dragging their handle.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useT } from "../../texts/react";
import { Markup } from "../question/Display";
import type { QuestionRecord } from "../question/record";
import { DEFAULT_LAYOUT, moveItem, PAGE_HEIGHT, PAGE_WIDTH, paginate, TITLE_PRESETS, type Block, type ExamPlanWire, type SetPlan, type TitlePreset } from "./plan";
import { Tooltip } from "../../frame/Tooltip";

const DRAG_START_PX = 6;

export function canvasZoom(columnWidth: number): number {
  return Math.min(1, Math.max(0.35, Math.floor((columnWidth / PAGE_WIDTH) * 100) / 100));
}

// Redrawn when its own props change; the composer hands it the title late
// (deferred), so that a keystroke in the title field paints first.
export const PaperCanvas = memo(function PaperCanvas({
  name,
  layout: planLayout,
  groups,
  setPlan,
  record,
  library,
}: {
  name: string;
  layout: ExamPlanWire["layout"];
  groups: ExamPlanWire["groups"];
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

  const pages = useMemo(
    () => paginate({ groups, layout: planLayout }, (qid) => record(qid)?.stem.length ?? 0),
    [groups, planLayout, record],
  );
  const layout = planLayout ?? DEFAULT_LAYOUT;
  const setLayout = (patch: Partial<typeof layout>) => setPlan((p) => ({ ...p, layout: { ...(p.layout ?? DEFAULT_LAYOUT), ...patch } }));

  const drag = useRef<{ group: number; item: number; x: number; y: number; moving: boolean } | null>(null);
  const startDrag = useCallback((e: React.PointerEvent, group: number, item: number) => {
    drag.current = { group, item, x: e.clientX, y: e.clientY, moving: false };
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
  }, []);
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
          <CanvasPage
            key={pi}
            index={pi}
            total={pages.length}
            blocks={blocks}
            // Only the first page carries the title: typing it redraws that page alone.
            name={pi === 0 ? name : ""}
            zoom={zoom}
            titlePreset={layout.titlePreset}
            sealline={layout.sealline}
            groups={groups}
            record={record}
            library={library}
            setPlan={setPlan}
            startDrag={startDrag}
          />
        ))}
      </div>
    </section>
  );
});

const CanvasPage = memo(function CanvasPage({
  index,
  total,
  blocks,
  name,
  zoom,
  titlePreset,
  sealline,
  groups,
  record,
  library,
  setPlan,
  startDrag,
}: {
  index: number;
  total: number;
  blocks: Block[];
  name: string;
  zoom: number;
  titlePreset: TitlePreset;
  sealline: boolean;
  groups: ExamPlanWire["groups"];
  record: (qid: string) => QuestionRecord | undefined;
  library: string | null;
  setPlan: SetPlan;
  startDrag: (e: React.PointerEvent, group: number, item: number) => void;
}) {
  const t = useT("exam");
  return (
    <div className="lr-canvas-page-frame" style={{ width: PAGE_WIDTH * zoom, height: PAGE_HEIGHT * zoom }}>
      <div className="lr-canvas-page" style={{ width: PAGE_WIDTH, height: PAGE_HEIGHT, transform: `scale(${zoom})` }} data-sealline={sealline || undefined}>
        {blocks.map((b) => {
          if (b.kind === "header")
            return (
              <div key="h" className="lr-canvas-header" data-preset={titlePreset} style={{ height: b.height }}>
                {name.trim() || t("canvas.untitled")}
              </div>
            );
          if (b.kind === "group") {
            const g = groups[b.group];
            return (
              <div key={`g${b.group}`} className="lr-canvas-group" data-canvas-group={b.group} style={{ height: b.height }}>
                <strong>{g.title || t("groups.groupTitle", { n: b.group + 1 })}</strong>
                {g.instruction && <div className="lr-small">{g.instruction}</div>}
              </div>
            );
          }
          return (
            <CanvasQuestion
              key={b.qid}
              group={b.group}
              index={b.item}
              qid={b.qid}
              height={b.height}
              spacingAfterMm={groups[b.group].items[b.item].spacingAfterMm ?? 0}
              rec={record(b.qid)}
              library={library}
              setPlan={setPlan}
              startDrag={startDrag}
            />
          );
        })}
        <div className="lr-canvas-page-number">{t("canvas.page", { page: index + 1, total })}</div>
      </div>
    </div>
  );
});

// One question block of the canvas; unchanged blocks are not drawn again
// while the teacher types elsewhere in the composer.
const CanvasQuestion = memo(function CanvasQuestion({
  group,
  index,
  qid,
  height,
  spacingAfterMm,
  rec,
  library,
  setPlan,
  startDrag,
}: {
  group: number;
  index: number;
  qid: string;
  height: number;
  spacingAfterMm: number;
  rec: QuestionRecord | undefined;
  library: string | null;
  setPlan: SetPlan;
  startDrag: (e: React.PointerEvent, group: number, item: number) => void;
}) {
  const t = useT("exam");
  return (
    <div className="lr-canvas-question" data-canvas-item={`${group}:${index}`} style={{ minHeight: height }}>
      <Tooltip text={t("canvas.move")}>
        <span className="lr-drag-handle" role="button" aria-label={t("canvas.move")} onPointerDown={(e) => startDrag(e, group, index)}>
          ⋮⋮
        </span>
      </Tooltip>
      <div className="lr-canvas-stem">
        {rec ? <Markup text={rec.stem} ctx={{ id: qid, library, query: "" }} block /> : <span className="lr-muted">{t("canvas.placeholder")}</span>}
        <span className="lr-muted lr-small">{qid}</span>
      </div>
      <label className="lr-inline-field lr-small">
        {t("canvas.spacing")}
        <input
          type="range"
          min={0}
          max={100}
          value={spacingAfterMm}
          onChange={(e) => {
            const mm = Number(e.target.value);
            setPlan((p) => ({
              ...p,
              groups: p.groups.map((g, gi) =>
                gi !== group
                  ? g
                  : {
                      ...g,
                      items: g.items.map((x, ii) => {
                        if (ii !== index) return x;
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
});
