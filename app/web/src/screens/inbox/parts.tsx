// Small pieces the inbox list, the review pane and the run share.
import type { CandidateQuestion, InboxItem } from "../../frame/wire";
import { useT } from "../../texts/react";
import { classifyOcrFailure, failureTitleKey } from "../import/ocrFailure";
import { GRADE_TONE, badgeText, confidenceGrade, isHighTrust, pageRanges, type FailedRow } from "./model";

export function ConfidenceBadge({ value }: { value: number }) {
  const t = useT("import");
  const grade = confidenceGrade(value);
  return (
    <span className="lr-conf" data-tone={GRADE_TONE[grade]} data-grade={grade} aria-label={t("badge.confidence", { value: badgeText(value) })}>
      <span aria-hidden className="lr-conf-dot" />
      {badgeText(value)}
    </span>
  );
}

export function Badges({ c }: { c: CandidateQuestion }) {
  const t = useT("import");
  return (
    <>
      <ConfidenceBadge value={c.confidence} />
      {isHighTrust(c) && (
        <span className="lr-trust" title={t("badge.highTrustTip")}>
          {t("badge.highTrust")}
        </span>
      )}
    </>
  );
}

export function DuplicateChip({ c, onClick }: { c: CandidateQuestion; onClick?: () => void }) {
  const t = useT("import");
  const hits = c.duplicates ?? [];
  if (hits.length > 0) {
    const tip = hits
      .map((h) => `${h.qid} ${t("review.similarity", { percent: Math.round(h.similarity * 100) })} ${h.source === "public" ? t("card.publicLib") : t("card.localLib")}`)
      .join(" · ");
    return (
      <button
        type="button"
        className="lr-chip lr-dup"
        title={tip}
        onClick={(e) => {
          e.stopPropagation();
          onClick?.();
        }}
      >
        {t("card.duplicates", { count: hits.length })}
      </button>
    );
  }
  if (c.dup_hint) return <span className="lr-chip">{t("card.similar", { qid: c.dup_hint.qid, percent: Math.round(c.dup_hint.similarity * 100) })}</span>;
  return null;
}

export function PageFailure({ item }: { item: InboxItem }) {
  const t = useT("import");
  return (
    <div className="lr-review lr-review-page">
      <h3>{t("failedPage.one", { page: (item.page_index ?? 0) + 1 })}</h3>
      {item.error && (
        <p role="alert">
          {item.error.code}：{item.error.message}
        </p>
      )}
      <p className="lr-muted">{t("failedPage.noText")}</p>
    </div>
  );
}

export function FailedPageRow({ row, onRetry, busy }: { row: FailedRow; onRetry: (item: InboxItem) => void; busy: boolean }) {
  const t = useT("import");
  if (row.kind === "page") {
    const { item } = row;
    const e = item.error;
    return (
      <li className="lr-failed-row lr-failed-page" data-job={item.job_id ?? undefined}>
        <span className="lr-failed-text">
          <strong>{t("failedPage.one", { page: (item.page_index ?? 0) + 1 })}</strong>
          {e && (
            <span>
              {" "}
              {e.code}：{e.message}
              {e.attempts > 0 && t("failedPage.retried", { count: e.attempts })}
            </span>
          )}
        </span>
        {e?.retryable && (
          <button type="button" className="lr-button lr-button-small" disabled={busy} onClick={() => onRetry(item)}>
            {t("card.retry", { itemId: item.id })}
          </button>
        )}
      </li>
    );
  }
  return (
    <li className="lr-failed-row lr-failed-group" data-job={row.jobId}>
      <strong>{t("failedPage.group", { pages: pageRanges(row.pages), count: row.pages.length })}</strong>
      <span> {t(failureTitleKey(classifyOcrFailure(`${row.code}: ${row.message}`)))}</span>
      <p className="lr-muted">
        {row.code}：{row.message}
      </p>
      <p className="lr-muted">{t("failedPage.remedy")}</p>
    </li>
  );
}
