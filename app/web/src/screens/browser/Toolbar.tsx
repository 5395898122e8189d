// The browser's toolbar controls: search, filter toggle, sort, view, basket.
import { useRef, useState } from "react";
import { useWorkspace } from "../../frame/store";
import { useDismiss } from "../../frame/useDismiss";
import { useListView } from "../../frame/useShortcuts";
import type { ListView } from "../../frame/settings";
import { useT } from "../../texts/react";
import { activeCount, type Filters } from "./filters";
import { useBrowser } from "./state";
import { useTypeList } from "./types";

const NO_FILTER = new Set(["tags", "analysis", "community", "inbox"]);
const VIEWS: ListView[] = ["list", "card", "waterfall", "compact"];
const SORT_KEYS = ["", "relevance", "time", "difficulty", "accuracy"] as const;

export function SearchBox() {
  const t = useT("library");
  const { view, setQuery } = useWorkspace();
  return (
    <div className="lr-search">
      <input
        data-lr-search
        type="search"
        value={view.query}
        placeholder={t("browser.searchPlaceholder")}
        aria-label={t("browser.searchPlaceholder")}
        onChange={(e) => setQuery(e.target.value)}
      />
      {view.query !== "" && (
        <button type="button" className="lr-icon-button" aria-label={t("browser.clearSearch")} onClick={() => setQuery("")}>
          ×
        </button>
      )}
    </div>
  );
}

export function FilterButton() {
  const t = useT("library");
  const { view, overlays, setOverlay } = useWorkspace();
  const n = activeCount(view.filters as Filters, view.type);
  return (
    <button
      type="button"
      className="lr-tool-button"
      aria-label={n ? t("browser.filterCount", { count: n }) : t("browser.filter")}
      aria-pressed={overlays.filterBar}
      disabled={NO_FILTER.has(view.selection.kind)}
      onClick={() => setOverlay("filterBar", (v) => !v)}
    >
      ⚲ {n > 0 && <span className="lr-count-badge">{n}</span>}
    </button>
  );
}

export function SortMenu() {
  const t = useT("library");
  const { view, setSort } = useWorkspace();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(open, ref, () => setOpen(false));
  const random = view.selection.kind === "random";
  return (
    <div className="lr-menu-anchor" ref={ref}>
      <button type="button" className="lr-tool-button" disabled={random} aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        {t("browser.sort")}
      </button>
      {open && (
        <div role="menu" className="lr-popover lr-dropdown">
          {SORT_KEYS.map((k) => (
            <button
              key={k}
              type="button"
              role="menuitemradio"
              aria-checked={view.sort === k}
              className="lr-menu-item"
              disabled={k === "relevance" && view.query.trim() === ""}
              onClick={() => {
                setSort(k);
                setOpen(false);
              }}
            >
              {t("browser.sorts." + (k || "default"))}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function ViewSwitch() {
  const t = useT("library");
  const [view, setView] = useListView();
  return (
    <div role="radiogroup" className="lr-view-switch">
      {VIEWS.map((v) => (
        <button key={v} type="button" role="radio" aria-checked={view === v} onClick={() => setView(v)}>
          {t("browser.views." + v)}
        </button>
      ))}
    </div>
  );
}

export function BasketButton() {
  const t = useT("library");
  const { basket } = useBrowser();
  const { setOverlay } = useWorkspace();
  return (
    <button type="button" className="lr-tool-button" onClick={() => setOverlay("basket", (v) => !v)}>
      {t("browser.basket")} <span className="lr-count-badge">{basket.length}</span>
    </button>
  );
}

export function TypeSelect() {
  const t = useT("library");
  const { view, setType } = useWorkspace();
  const types = useTypeList();
  // A type the configuration no longer offers still shows while chosen.
  const shown = types.includes(view.type) ? types : [...types, view.type];
  return (
    <select className="lr-tool-select" aria-label={t("browser.typeSelect")} value={view.type} onChange={(e) => setType(e.target.value)}>
      {shown.map((name) => (
        <option key={name} value={name}>
          {name}
        </option>
      ))}
    </select>
  );
}
