// The exam basket as a side sheet: its questions grouped by type, removal
// with a short fade, export as a question pack, and the way into the composer.
import { useEffect, useMemo, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { BASKET_BY_LIBRARY, useSetting } from "../../frame/settings";
import { Sheet } from "../../frame/Sheet";
import { useWorkspace } from "../../frame/store";
import { toast } from "../../frame/toasts";
import { Tooltip } from "../../frame/Tooltip";
import { useT } from "../../texts/react";
import "./composer.css";
import { useBrowser } from "../browser/state";
import { usePackExport } from "../library/packExport";
import { Markup } from "../question/Display";
import { cutMarkup } from "../question/fragment";
import { chooseWhiteboardQuestion } from "../whiteboard/open";

// The stem shown per entry: its first characters, cut where nothing is open.
const STEM_CHARS = 40;

export const FADE_MS = 350;

function reducedMotion(): boolean {
  return typeof window !== "undefined" && !!window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
}

export function BasketDrawer() {
  const t = useT("exam");
  const library = useLibrary();
  const { basket, records, want, toggleBasket } = useBrowser();
  const { setOverlay } = useWorkspace();
  const [, setBaskets] = useSetting(BASKET_BY_LIBRARY);
  const [fading, setFading] = useState<ReadonlySet<string>>(new Set());
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const close = () => setOverlay("basket", false);

  const basketKey = basket.join("\n");
  useEffect(() => want(basket), [basketKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const groups = useMemo(() => {
    const by = new Map<string, string[]>();
    for (const id of basket) {
      const type = records.get(id)?.type || "—";
      by.set(type, [...(by.get(type) ?? []), id]);
    }
    return [...by.entries()];
  }, [basket, records]);

  const remove = (id: string) => {
    if (reducedMotion()) return toggleBasket(id);
    setFading((f) => new Set(f).add(id));
    setTimeout(() => {
      toggleBasket(id);
      setFading((f) => {
        const n = new Set(f);
        n.delete(id);
        return n;
      });
    }, FADE_MS);
  };

  const clear = () => library.path && setBaskets((b) => ({ ...b, [library.path as string]: [] }));

  const pack = usePackExport();
  const exportSelected = async () => {
    if (!library.path) return;
    // Named after the library it comes from and what it holds.
    const name = t("basket.packName", { library: library.meta?.name || t("basket.packLibrary"), n: basket.length }) + ".lrpack";
    try {
      const outPath = await pack.choose(library.path, basket, name, t("basket.packFilter"));
      if (!outPath) return;
      const r = await callCommand("export_library", { library: library.path, questionIds: basket, outPath });
      toast.success(t("basket.exported", { count: r.question_count }));
    } catch (e) {
      toast.error(errorMessage(e));
    }
  };

  const empty = basket.length === 0;
  return (
    <Sheet side="right" title={t("basket.title", { count: basket.length })} width={360} onClose={close}>
      <div className="lr-basket">
        <header className="lr-basket-head">
          <h2>{t("basket.title", { count: basket.length })}</h2>
          <button type="button" className="lr-icon-button" aria-label={t("basket.close")} onClick={close}>
            ×
          </button>
        </header>
        <div className="lr-basket-body">
          {empty ? (
            <div className="lr-placeholder">
              <p>{t("basket.empty")}</p>
              <p className="lr-muted">{t("basket.emptyHint")}</p>
            </div>
          ) : (
            groups.map(([type, ids]) => {
              const shut = collapsed.has(type);
              return (
                <section key={type} className="lr-basket-group">
                  <button
                    type="button"
                    className="lr-basket-group-head"
                    aria-expanded={!shut}
                    onClick={() =>
                      setCollapsed((c) => {
                        const n = new Set(c);
                        if (n.has(type)) n.delete(type);
                        else n.add(type);
                        return n;
                      })
                    }
                  >
                    <span>{shut ? "▸" : "▾"} {type}</span>
                    <span className="lr-count-badge">{ids.length}</span>
                  </button>
                  {!shut && (
                    <ul>
                      {ids.map((id) => {
                        const r = records.get(id);
                        return (
                          <li key={id} className="lr-basket-entry" data-qid={id} data-fading={fading.has(id) || undefined}>
                            <span className="lr-qbadge">{r?.type ?? "—"}</span>
                            <span className="lr-basket-stem">
                              {r ? <Markup text={cutMarkup(r.stem, STEM_CHARS)} ctx={{ id, library: library.path, query: "" }} /> : id}
                            </span>
                            <Tooltip box text={t("basket.whiteboard")}>
                              <button
                                type="button"
                                className="lr-icon-button"
                                aria-label={t("basket.whiteboard")}
                                disabled={!r}
                                onClick={() => {
                                  if (!r) return;
                                  chooseWhiteboardQuestion(r);
                                  setOverlay("whiteboard", true);
                                }}
                              >
                                ✎
                              </button>
                            </Tooltip>
                            <Tooltip text={t("basket.remove")}>
                              <button type="button" className="lr-icon-button" aria-label={t("basket.remove")} onClick={() => remove(id)}>
                                −
                              </button>
                            </Tooltip>
                          </li>
                        );
                      })}
                    </ul>
                  )}
                </section>
              );
            })
          )}
        </div>
        <footer className="lr-basket-foot">
          <button type="button" className="lr-button" disabled={empty} onClick={clear}>
            {t("basket.clear")}
          </button>
          <button type="button" className="lr-button" disabled={empty || !library.path || pack.checking} onClick={() => void exportSelected()}>
            {pack.checking ? t("basket.checking") : t("basket.exportSelected")}
          </button>
          <Tooltip text={t("basket.exportComposeTip")}>
            <button
              type="button"
              className="lr-button lr-button-primary"
              disabled={empty}
              onClick={() => {
                close();
                setOverlay("composer", true);
              }}
            >
              {t("basket.exportCompose")}
            </button>
          </Tooltip>
        </footer>
      </div>
      {pack.dialog}
    </Sheet>
  );
}
