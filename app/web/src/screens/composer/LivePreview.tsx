// The live page preview: the backend renders page images of the plan in a
// preview session of this composer; only the newest request's answer shows.
import { memo, useEffect, useRef, useState } from "react";
import { fileSrc, isDesktop } from "../../frame/bridge";
import { callCommand, invokeRaw } from "../../frame/commands";
import { errorCode, errorMessage, sameCode } from "../../frame/errors";
import type { Translator } from "../../texts/catalogue";
import { useT } from "../../texts/react";
import { planKey, previewEligible, type ExamPlanWire } from "./plan";
import type { PreviewResult } from "../../frame/wire";

export const PREVIEW_WAIT_MS = 250;

let fallbackCounter = 0;
export function newSessionId(): string {
  const uuid = typeof crypto !== "undefined" && typeof crypto.randomUUID === "function" ? crypto.randomUUID() : null;
  return "preview-" + (uuid ? uuid.toLowerCase() : `${Date.now().toString(36)}-${(fallbackCounter++).toString(36)}`);
}

// A page's address, with the refresh counter so that re-rendered pages are fetched anew.
export function pageAddress(src: string, refresh: number): string {
  return `${src}${src.includes("?") ? "&" : "?"}preview=${refresh}`;
}

// Why there is no preview yet: an empty group is named, since the name and
// the questions may well be there.
function waitingText(plan: ExamPlanWire, t: Translator): string {
  const empty = plan.groups.findIndex((g) => g.items.length === 0);
  if (empty < 0) return t("preview.empty");
  return t("preview.emptyGroup", { title: plan.groups[empty].title || t("groups.groupTitle", { n: empty + 1 }) });
}

export const LivePreview = memo(function LivePreview({ plan, root, rawPreamble }: { plan: ExamPlanWire; root: string | null; rawPreamble: boolean }) {
  const t = useT("exam");
  const [session, setSession] = useState<string | null>(null);
  const [result, setResult] = useState<PreviewResult | null>(null);
  // A failure; `texOnly` when the paper holds TeX the preview cannot set,
  // which the exported PDF still prints.
  const [error, setError] = useState<{ text: string; texOnly: boolean } | null>(null);
  const [loading, setLoading] = useState(false);
  const [refresh, setRefresh] = useState(0);
  const seq = useRef(0);

  useEffect(() => {
    if (!isDesktop || !root) return;
    const id = newSessionId();
    setSession(id);
    return () => {
      seq.current++;
      setSession(null);
      invokeRaw("clear_exam_preview_session", { libraryRoot: root, sessionId: id }).catch(() => {});
    };
  }, [root]);

  const eligible = previewEligible(plan);
  const key = eligible ? planKey(plan) : "";
  useEffect(() => {
    if (!eligible || !session || !root) {
      seq.current++;
      setResult(null);
      setError(null);
      setLoading(false);
      return;
    }
    const mine = ++seq.current;
    const sent = JSON.parse(key) as ExamPlanWire;
    const timer = setTimeout(() => {
      setLoading(true);
      callCommand("render_exam_preview", { libraryRoot: root, sessionId: session, plan: sent })
        .then((r) => {
          if (mine !== seq.current) return;
          if (r.refreshedPages > 0) setRefresh((n) => n + 1);
          setResult(r);
          setError(null);
        })
        .catch((e) => mine === seq.current && setError({ text: errorMessage(e), texOnly: sameCode(errorCode(e), "E-CMD-PREVIEW-UNSUPPORTED") }))
        .finally(() => mine === seq.current && setLoading(false));
    }, PREVIEW_WAIT_MS);
    return () => clearTimeout(timer);
  }, [key, eligible, session, root]);

  return (
    <section className="lr-composer-section lr-live-preview" aria-label={t("preview.heading")}>
      <div className="lr-section-head">
        <h3>{t("preview.heading")}</h3>
        {loading && <span className="lr-muted">{t("preview.updating")}</span>}
        {result && !loading && (
          <span className="lr-muted lr-preview-stats">
            {t("preview.stats", { pages: result.pageCount, duration: result.durationMs, hits: result.cacheHits })}
          </span>
        )}
      </div>
      <p className="lr-muted lr-small">{t("preview.note")}</p>
      {rawPreamble && <p className="lr-exam-notice">{t("preview.preamble")}</p>}
      {error &&
        (error.texOnly ? (
          <p className="lr-exam-notice lr-preview-tex-only" role="status">
            {t("preview.texOnly", { error: error.text })}
          </p>
        ) : (
          <p className="lr-error-text">{t("preview.failed", { error: error.text })}</p>
        ))}
      {!result && !error && <p className="lr-muted">{loading ? t("preview.preparing") : waitingText(plan, t)}</p>}
      {result && (
        <div className="lr-preview-pages">
          {result.pagePaths.map((p, i) => (
            <PreviewPage key={i} path={p} refresh={refresh} alt={t("preview.pageAlt", { page: i + 1 })} waiting={t("preview.preparing")} />
          ))}
        </div>
      )}
    </section>
  );
});

function PreviewPage({ path, refresh, alt, waiting }: { path: string; refresh: number; alt: string; waiting: string }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    try {
      setSrc(pageAddress(fileSrc(path), refresh));
    } catch {
      setSrc(null);
    }
  }, [path, refresh]);
  if (!src) return <div className="lr-preview-page lr-muted">{waiting}</div>;
  return <img className="lr-preview-page" src={src} alt={alt} />;
}
