// The toolbar's library button and its menu of recent libraries.
import { useRef, useState } from "react";
import { distinctEndings, lastSegment, useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { Tooltip } from "../../frame/Tooltip";
import { useDismiss } from "../../frame/useDismiss";
import { useT } from "../../texts/react";

export function Switcher() {
  const t = useT("library");
  const library = useLibrary();
  const { setOverlay } = useWorkspace();
  const [open, setOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  useDismiss(open, area, () => setOpen(false));
  const entryOf = (p: string) => library.entries.find((e) => e.path === p);
  const nameOf = (p: string) => entryOf(p)?.meta?.name || lastSegment(p);
  const label = library.meta?.name || (library.path ? lastSegment(library.path) : t("switcher.none"));
  const others = library.history.filter((p) => p !== library.path);
  // Libraries of one name are told apart by as much of their paths as it takes.
  const twins = (p: string) => library.history.filter((q) => nameOf(q) === nameOf(p));
  const where = (p: string) => {
    const group = twins(p);
    return group.length > 1 && <span className="lr-muted lr-small lr-switcher-path">{distinctEndings(group).get(p)}</span>;
  };
  const choose = (run: () => void) => {
    setOpen(false);
    run();
  };
  return (
    <div className="lr-switcher" ref={area}>
      <Tooltip text={t("switcher.tooltip")}>
        <button
          type="button"
          className="lr-switcher-button"
          aria-label={t("switcher.label")}
          disabled={library.busy}
          aria-expanded={open}
          onClick={() => setOpen((v) => !v)}
        >
          <span className="lr-switcher-name">{label}</span> ▾
        </button>
      </Tooltip>
      {open && (
        <div className="lr-switcher-menu" role="menu">
          {library.path && library.loaded && (
            <section>
              <h3>{t("switcher.current")}</h3>
              <div className="lr-switcher-row">
                <span className="lr-switcher-entry">
                  <span className="lr-switcher-name">{label}</span>
                  {where(library.path)}
                </span>
                <button
                  type="button"
                  className="lr-icon-button"
                  aria-label={t("switcher.edit")}
                  onClick={() => choose(() => setOverlay("metaDialog", true))}
                >
                  ✎
                </button>
              </div>
            </section>
          )}
          {others.length > 0 && (
            <section>
              <h3>{t("switcher.history")}</h3>
              {others.map((p) => {
                const stale = !!entryOf(p)?.error;
                return (
                  <div key={p} className="lr-switcher-row" data-stale={stale || undefined}>
                    <Tooltip text={p}>
                      <button
                        type="button"
                        role="menuitem"
                        className="lr-switcher-entry"
                        disabled={stale}
                        onClick={() => choose(() => void library.switchTo(p))}
                      >
                        <span className="lr-switcher-name">{nameOf(p)}</span>
                        {where(p)}
                        {stale && <span className="lr-muted lr-small">{t("switcher.stale")}</span>}
                      </button>
                    </Tooltip>
                    <button
                      type="button"
                      className="lr-icon-button"
                      aria-label={t("switcher.removeFromHistory")}
                      onClick={() => library.removeFromHistory(p)}
                    >
                      ×
                    </button>
                  </div>
                );
              })}
            </section>
          )}
          <button type="button" role="menuitem" className="lr-menu-item" onClick={() => choose(() => void library.openFolder())}>
            {t("switcher.openOther")}
          </button>
          <button type="button" role="menuitem" className="lr-menu-item" onClick={() => choose(() => setOverlay("create", true))}>
            {t("switcher.createNew")}
          </button>
        </div>
      )}
    </div>
  );
}
