// The notices under the toolbar: another library being opened, questions
// the scan skipped, and files that are not UTF-8.
import { useEffect, useState } from "react";
import { lastSegment, useLibrary } from "../../frame/library";
import type { ScanProgress } from "../../frame/scan";
import { SKIP_DISMISSED, useSetting } from "../../frame/settings";
import { useT } from "../../texts/react";

export const SHOWN_FILES = 10;

// An open this short shows nothing: the workspace changes at once.
const OPENING_SHOWN_AFTER_MS = 300;

// Another library being opened from the workspace, once it has taken long
// enough to be told: its name and how far its question files have been read.
export interface Opening {
  name: string;
  progress: ScanProgress | null;
}

export function useOpening(): Opening | null {
  const { opening, progress, entries } = useLibrary();
  const [shown, setShown] = useState(false);
  useEffect(() => {
    setShown(false);
    if (!opening) return;
    const timer = setTimeout(() => setShown(true), OPENING_SHOWN_AFTER_MS);
    return () => clearTimeout(timer);
  }, [opening]);
  if (!opening || (!shown && !progress)) return null;
  return { name: entries.find((e) => e.path === opening)?.meta?.name || lastSegment(opening), progress };
}

// The open told as the welcome page tells it; the workspace below belongs
// to the library still open and waits meanwhile.
export function OpeningBanner({ opening }: { opening: Opening | null }) {
  const t = useT("library");
  if (!opening) return null;
  const { name, progress } = opening;
  return (
    <div className="lr-banner lr-opening" role="status" data-testid="opening-progress">
      <span>{t("opening.title", { name })}</span>
      {progress && <span>{t("welcome.progress", { done: progress.done, total: progress.total })}</span>}
      {progress ? <progress max={Math.max(progress.total, 1)} value={progress.done} /> : <progress />}
    </div>
  );
}

export function SkipBanner() {
  const t = useT("library");
  const { path, skips } = useLibrary();
  const [dismissed, setDismissed] = useSetting(SKIP_DISMISSED);
  const { missingId, duplicateId } = skips;
  if (!path || (missingId === 0 && duplicateId === 0) || dismissed[path]) return null;
  return (
    <div className="lr-banner lr-banner-amber" role="status">
      <span>
        {missingId > 0 && (
          <>
            <b>{missingId}</b>
            {t("banner.missing")}
          </>
        )}
        {missingId > 0 && duplicateId > 0 && "，"}
        {duplicateId > 0 && (
          <>
            <b>{duplicateId}</b>
            {t("banner.duplicate")}
          </>
        )}
        {t("banner.fixBefore")}
        <code>lorvix-lint</code>
        {t("banner.fixAfter")}
      </span>
      <button
        type="button"
        className="lr-icon-button"
        aria-label={t("banner.close")}
        onClick={() => setDismissed((d) => ({ ...d, [path]: true }))}
      >
        ×
      </button>
    </div>
  );
}

export function Utf8Banner() {
  const t = useT("library");
  const { invalidUtf8, clearInvalidUtf8 } = useLibrary();
  const [expanded, setExpanded] = useState(false);
  if (invalidUtf8.length === 0) return null;
  const shown = expanded ? invalidUtf8 : invalidUtf8.slice(0, SHOWN_FILES);
  const more = invalidUtf8.length - SHOWN_FILES;
  return (
    <div className="lr-banner lr-banner-orange" role="status">
      <div>
        <b>{invalidUtf8.length}</b>
        {t("banner.utf8")}
        <ul className="lr-banner-list">
          {shown.map((f) => (
            <li key={f}>{f}</li>
          ))}
        </ul>
        {!expanded && more > 0 && (
          <button type="button" className="lr-link" onClick={() => setExpanded(true)}>
            {t("banner.more", { count: more })}
          </button>
        )}
      </div>
      <button type="button" className="lr-icon-button" aria-label={t("banner.close")} onClick={clearInvalidUtf8}>
        ×
      </button>
    </div>
  );
}
