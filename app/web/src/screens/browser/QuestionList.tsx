// The virtualised list of question cards in the four views.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useLibrary } from "../../frame/library";
import { useSetting, type ListView } from "../../frame/settings";
import { useWorkspace } from "../../frame/store";
import { useListView } from "../../frame/useShortcuts";
import { useT } from "../../texts/react";
import { Card, type CardActions } from "./Card";
import { CARD_DISPLAY } from "./cardDisplay";
import { revealStep, type PendingReveal } from "./reveal";
import { useBrowser } from "./state";

export const ROW_ESTIMATE: Record<ListView, number> = { list: 188, compact: 124, card: 276, waterfall: 276 };
export const CARD_MIN = 280;
export const GAP = 16;
export const OVERSCAN = 6;

export function columnsFor(view: ListView, width: number): number {
  return view === "card" || view === "waterfall" ? Math.max(1, Math.floor((width - 16) / CARD_MIN)) : 1;
}

export function useWidth(ref: React.RefObject<HTMLElement | null>): number {
  const [w, setW] = useState(0);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setW(el.clientWidth));
    ro.observe(el);
    setW(el.clientWidth);
    return () => ro.disconnect();
  }, [ref]);
  return w;
}

// A list mounted again does not scroll back to a question revealed before.
let revealsHandled = 0;

export function QuestionList() {
  const t = useT("library");
  const browser = useBrowser();
  const library = useLibrary();
  const store = useWorkspace();
  const [view] = useListView();
  const [display] = useSetting(CARD_DISPLAY);
  const scroller = useRef<HTMLDivElement>(null);
  const width = useWidth(scroller);
  const ids = browser.ids ?? [];
  const cols = columnsFor(view, width);
  const rows = Math.ceil(ids.length / cols);
  const virtual = useVirtualizer({
    count: rows,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE[view] + (cols > 1 ? GAP : 0),
    overscan: OVERSCAN,
  });
  // Sizes measured in one view mean nothing in another: another view or
  // column count is laid out afresh from the first question the teacher saw;
  // another library, and a new search, start at the top.
  const place = useRef({ view, cols, path: library.path, search: browser.searchKey, first: 0 });
  useLayoutEffect(() => {
    const was = place.current;
    if (was.path !== library.path) {
      virtual.measure();
      virtual.scrollToOffset(0);
    } else if (was.search !== browser.searchKey) {
      virtual.scrollToOffset(0);
    } else if (was.view !== view || was.cols !== cols) {
      virtual.measure();
      virtual.scrollToIndex(Math.floor(was.first / cols), { align: "start" });
    }
    place.current = { view, cols, path: library.path, search: browser.searchKey, first: (virtual.range?.startIndex ?? 0) * cols };
  });
  const items = virtual.getVirtualItems();
  const first = items[0]?.index ?? 0;
  const last = items[items.length - 1]?.index ?? -1;
  const visibleKey = `${first}:${last}:${cols}:${ids.length}`;
  useEffect(() => {
    if (last < 0) return;
    browser.want(ids.slice(first * cols, (last + 1) * cols));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visibleKey, browser.ids]);

  const pending = useRef<PendingReveal | null>(null);
  const step = (listChanged: boolean) => {
    const r = revealStep(pending.current, browser.ids, listChanged);
    pending.current = r.pending;
    if (r.index !== null) virtual.scrollToIndex(Math.floor(r.index / cols), { align: "center" });
  };
  useEffect(() => {
    if (!store.reveal || store.reveal.seq === revealsHandled) return;
    revealsHandled = store.reveal.seq;
    pending.current = { id: store.reveal.id, changes: 0 };
    step(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store.reveal]);
  useEffect(() => step(true), [browser.ids]); // eslint-disable-line react-hooks/exhaustive-deps

  const { setSelectedId } = store;
  const actions = useMemo<CardActions>(
    () => ({
      select: (id) => setSelectedId(id),
      toggleBasket: browser.toggleBasket,
      setTrashed: browser.setTrashed,
      edit: (id) => {
        setSelectedId(id);
        store.setEditing(id);
      },
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [setSelectedId, browser.toggleBasket, browser.setTrashed],
  );

  if (browser.ids !== null && ids.length === 0)
    return (
      <div className="lr-placeholder">
        <p>{t("browser.empty")}</p>
      </div>
    );
  return (
    <div ref={scroller} className="lr-list-scroller" data-view={view} aria-label={t("browser.listLabel")} role="region">
      <div style={{ height: virtual.getTotalSize(), position: "relative" }}>
        {items.map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            ref={view === "waterfall" || view === "card" || view === "list" ? virtual.measureElement : undefined}
            className="lr-list-row"
            style={{
              position: "absolute",
              top: 0,
              left: 0,
              right: 0,
              transform: `translateY(${row.start}px)`,
              gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))`,
            }}
          >
            {ids.slice(row.index * cols, row.index * cols + cols).map((id) => (
              <Card
                key={id}
                id={id}
                record={browser.records.get(id)}
                view={view}
                selected={store.view.selectedId === id}
                inBasket={browser.basket.includes(id)}
                trashed={browser.trash.includes(id)}
                display={display}
                query={browser.debouncedQuery}
                library={library.path}
                actions={actions}
              />
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}

export function TagsView() {
  const t = useT("library");
  const { facets } = useBrowser();
  const { choose } = useWorkspace();
  return (
    <div className="lr-tags-view">
      {facets.counts.untagged > 0 && (
        <button type="button" className="lr-banner lr-banner-amber lr-tags-untagged" onClick={() => choose({ kind: "untagged" })}>
          {t("browser.untagged", { count: facets.counts.untagged })}
        </button>
      )}
      {facets.tags.length === 0 ? (
        <p className="lr-muted">{t("browser.noTags")}</p>
      ) : (
        <div className="lr-tag-cloud">
          {facets.tags.map((tag) => (
            <button key={tag.name} type="button" className="lr-tag lr-tag-chip" onClick={() => choose({ kind: "tag", value: tag.name })}>
              {tag.name} <span className="lr-muted">{tag.count}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
