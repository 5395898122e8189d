// The toolbar's import menu. Entries that cannot be used stay visible,
// greyed, with the reason on a second line.
import { useRef, useState } from "react";
import { isDesktop } from "../../frame/bridge";
import { useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { useDismiss } from "../../frame/useDismiss";
import { useT } from "../../texts/react";
import { useImport } from "./ImportArea";

interface Entry {
  key: string;
  label: string;
  why: string | null;
  run: () => void;
}

export function ImportMenu() {
  const t = useT("import");
  const shared = useT("SharedTerms");
  const library = useLibrary();
  const { setOverlay } = useWorkspace();
  const area = useImport();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(open, ref, () => setOpen(false));
  const opened = !!library.path && library.loaded;
  const desktopOnly = isDesktop ? null : t("menu.desktopOnly");
  const needsLibrary = opened ? null : t("menu.needsLibrary");
  const entries: Entry[] = [
    { key: "files", label: t("menu.files"), why: null, run: area.pickAndImport },
    { key: "web", label: t("menu.web"), why: desktopOnly, run: () => area.open("web") },
    { key: "protocol", label: t("menu.protocol"), why: needsLibrary, run: () => area.open("protocol") },
    { key: "pack", label: t("menu.pack"), why: desktopOnly ?? needsLibrary, run: () => area.open("pack") },
  ];
  const canCreate = isDesktop && opened;
  return (
    <div className="lr-menu-anchor" ref={ref}>
      <button type="button" className="lr-tool-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        {shared("import")}
      </button>
      {open && (
        <div role="menu" className="lr-popover lr-dropdown lr-import-menu">
          {canCreate && (
            <>
              <button
                type="button"
                role="menuitem"
                className="lr-menu-item"
                onClick={() => {
                  setOpen(false);
                  setOverlay("newQuestion", true);
                }}
              >
                {t("menu.create")}
              </button>
              <div role="separator" className="lr-menu-separator" />
            </>
          )}
          {entries.map((e) => (
            <button
              key={e.key}
              type="button"
              role="menuitem"
              className="lr-menu-item"
              disabled={e.why !== null}
              onClick={() => {
                setOpen(false);
                e.run();
              }}
            >
              <span>{e.label}</span>
              {e.why && <span className="lr-menu-why">{e.why}</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
