// Small pieces the inbox list, the review pane and the run share.
import { Fragment, useMemo, type ReactNode } from "react";
import { fileSrc, isDesktop } from "../../frame/bridge";
import type { CandidateQuestion, InboxItem } from "../../frame/wire";
import { useT } from "../../texts/react";
import { failureParts } from "../../frame/errors";
import { ocrFailureTexts } from "../import/report";
import { Markup } from "../question/Display";
import { parseQuestion, stemText } from "../question/record";
import { GRADE_TONE, badgeText, confidenceGrade, cutStem, hintsWaitingCopy, isHighTrust, pageRanges, pictureMentions, plainStemText, type FailedRow } from "./model";
import { Tooltip } from "../../frame/Tooltip";

// A candidate's stem on one line, its formulas drawn as on its card;
// `fallback` when the text yields no stem.
export function StemLine({ c, max, fallback = null }: { c: CandidateQuestion; max: number; fallback?: ReactNode }) {
  const t = useT("import");
  const text = useMemo(() => cutStem(plainStemText(stemText(parseQuestion(c.tex).stem), t("card.picture")), max), [c.tex, max, t]);
  const ctx = useMemo(() => ({ id: c.item_id, library: null, query: "", mediaDir: null }), [c.item_id]);
  if (!text) return <>{fallback}</>;
  return (
    <span className="lr-inbox-stemline">
      <Markup text={text} ctx={ctx} />
    </span>
  );
}

// A warning whose staged pictures are shown as pictures (from `assets`, the
// candidate's staged folder) or, without one, as the picture word: never as
// the long content name they are kept under.
export function WithPictures({ text, assets }: { text: string; assets: string | null }) {
  const t = useT("import");
  return (
    <>
      {pictureMentions(text).map((p, i) =>
        "text" in p ? (
          <Fragment key={i}>{p.text}</Fragment>
        ) : assets && isDesktop && !p.picture.endsWith(".pdf") ? (
          <img key={i} className="lr-inbox-mention" src={fileSrc(`${assets}/${p.picture}`)} alt={t("card.picture")} />
        ) : (
          <span key={i}>{t("card.picture")}</span>
        ),
      )}
    </>
  );
}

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
        <Tooltip text={t("badge.highTrustTip")}>
          <span className="lr-trust">{t("badge.highTrust")}</span>
        </Tooltip>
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
      <Tooltip text={tip}>
        <button
          type="button"
          className="lr-chip lr-dup"
          onClick={(e) => {
            e.stopPropagation();
            onClick?.();
          }}
        >
          {t("card.duplicates", { count: hits.length })}
        </button>
      </Tooltip>
    );
  }
  if (c.dup_hint)
    return (
      <span className="lr-chip">
        {hintsWaitingCopy(c) ? t("card.copy") : t("card.similar", { qid: c.dup_hint.qid, percent: Math.round(c.dup_hint.similarity * 100) })}
      </span>
    );
  return null;
}

// The recognition's own code and text, behind "详情".
function FailureDetail({ code, message }: { code: string; message: string }) {
  const t = useT("common");
  return (
    <details className="lr-failed-detail">
      <summary>{t("action.details")}</summary>
      <code>
        {code}：{message}
      </code>
    </details>
  );
}

export function PageFailure({ item }: { item: InboxItem }) {
  const t = useT("import");
  const e = item.error;
  return (
    <div className="lr-review lr-review-page">
      <h3>{t("failedPage.one", { page: (item.page_index ?? 0) + 1 })}</h3>
      {e && (
        <div role="alert">
          <p>{failureParts({ code: e.code, detail: e.message }).text}</p>
          <FailureDetail code={e.code} message={e.message} />
        </div>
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
              {failureParts({ code: e.code, detail: e.message }).text}
              {e.attempts > 0 && t("failedPage.retried", { count: e.attempts })}
            </span>
          )}
          {e && <FailureDetail code={e.code} message={e.message} />}
        </span>
        {e?.retryable && (
          <button type="button" className="lr-button lr-button-small" disabled={busy} onClick={() => onRetry(item)}>
            {t("card.retry")}
          </button>
        )}
      </li>
    );
  }
  return (
    <li className="lr-failed-row lr-failed-group" data-job={row.jobId}>
      <strong>{t("failedPage.group", { pages: pageRanges(row.pages), count: row.pages.length })}</strong>
      <span> {ocrFailureTexts(`${row.code}: ${row.message}`).title}</span>
      <FailureDetail code={row.code} message={row.message} />
      <p className="lr-muted">{t("failedPage.remedy")}</p>
    </li>
  );
}
