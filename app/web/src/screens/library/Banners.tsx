// The two notices under the toolbar: questions the scan skipped, and files
// that are not UTF-8.
import { useState } from "react";
import { useLibrary } from "../../frame/library";
import { SKIP_DISMISSED, useSetting } from "../../frame/settings";
import { useT } from "../../texts/react";

export const SHOWN_FILES = 10;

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
