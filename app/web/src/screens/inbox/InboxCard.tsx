// One candidate of the inbox list: what the teacher sees of it before the
// review, read from its current text, so that an edit saved in the review
// pane shows here at once.
import { memo, useMemo } from "react";
import type { InboxItem } from "../../frame/wire";
import { useT } from "../../texts/react";
import { accessibleName } from "../browser/Card";
import { difficultyLabel } from "../browser/cardDisplay";
import { Markup } from "../question/Display";
import { parseQuestion, stemText } from "../question/record";
import { answerSummary, isStale, pictureWords, plainStemText, relativeTime, shownNote, shownRef, sourceInfo, stagedFolder } from "./model";
import { Badges, DuplicateChip, WithPictures } from "./parts";
import { Tooltip } from "../../frame/Tooltip";

export interface InboxCardActions {
  select: (item: InboxItem) => void;
  retry: (item: InboxItem) => void;
  discard: (item: InboxItem) => void;
}

// A card draws again only when its own record or flags change, not on every scroll.
export const InboxCard = memo(function InboxCard({ item, libPath, list, selected, busy, now, actions }: {
  item: InboxItem;
  libPath: string;
  list: boolean;
  selected: boolean;
  busy: boolean;
  now: number;
  actions: InboxCardActions;
}) {
  const t = useT("import");
  const c = item.candidate!;
  const record = useMemo(() => parseQuestion(c.tex), [c.tex]);
  const onSelect = () => actions.select(item);
  const stem = useMemo(() => plainStemText(stemText(record.stem), t("card.picture")), [record, t]);
  const answer = useMemo(() => answerSummary(record), [record]);
  const error = item.error ?? c.error;
  const note = shownNote(c, error);
  const created = c.created_at || item.created_at;
  const when = relativeTime(created, now);
  // The text's META first: the record's fields are those of the import.
  const type = record.type || c.type;
  const subject = record.subject || c.subject;
  const ctx = useMemo(
    () => ({ id: c.item_id, library: null, query: "", mediaDir: item.origin === "pending" && libPath ? stagedFolder(libPath, c.item_id) : null }),
    [c.item_id, item.origin, libPath],
  );
  return (
    <div
      role="button"
      tabIndex={0}
      className="lr-inbox-card"
      data-view={list ? "list" : "card"}
      data-item={c.item_id}
      aria-pressed={selected}
      aria-label={stem ? accessibleName(stem) : t("card.noStemName")}
      onClick={onSelect}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          onSelect();
        }
      }}
    >
      <div className="lr-inbox-card-head">
        <span className="lr-inbox-type">{type || t("card.noType")}</span>
        {subject && <span className="lr-muted lr-inbox-subject">{subject}</span>}
        {record.difficulty !== null && (
          <span className="lr-qbadge" data-level={difficultyLabel(record.difficulty)}>
            {difficultyLabel(record.difficulty)}
          </span>
        )}
        <Badges c={c} />
        <span className="lr-chip">{sourceInfo(c.source_type).label}</span>
      </div>
      {/* The markup is the clamped block itself: a clamped box around inline
          formulas breaks them apart in WebKit. */}
      <div className="lr-inbox-stem" data-lines={list ? 1 : 2}>
        {record.stem.trim() ? <Markup text={record.stem} ctx={ctx} block /> : <span className="lr-muted">{t("card.noStem")}</span>}
      </div>
      <div className="lr-inbox-answer lr-muted">{t(answer.key, answer.values)}</div>
      {(note || error) && (
        <div className="lr-inbox-card-notes">
          {note && (
            <Tooltip text={pictureWords(note, t("card.picture"))}>
              <p className="lr-inbox-note lr-muted">
                <WithPictures text={note} assets={null} />
              </p>
            </Tooltip>
          )}
          {error && (
            <Tooltip text={pictureWords(error.message, t("card.picture"))}>
              <p className="lr-inbox-error" data-code={error.code || undefined}>
                <WithPictures text={error.message} assets={null} />
              </p>
            </Tooltip>
          )}
        </div>
      )}
      <div className="lr-inbox-card-foot lr-muted">
        {c.source_ref && (
          <Tooltip text={c.source_ref}>
            <span className="lr-inbox-ref">{shownRef(c.source_ref)}</span>
          </Tooltip>
        )}
        <span>{t(when.key, when.values)}</span>
        {isStale(created, now) && <span className="lr-inbox-stale">{t("card.stale")}</span>}
        <DuplicateChip c={c} />
        <span className="lr-inbox-card-actions">
          {error?.retryable && (
            <button type="button" className="lr-button lr-button-small" disabled={busy} onClick={(e) => (e.stopPropagation(), actions.retry(item))}>
              {t("card.retry")}
            </button>
          )}
          {item.origin === "pending" && (
            <button type="button" className="lr-button lr-button-small" disabled={busy} onClick={(e) => (e.stopPropagation(), actions.discard(item))}>
              {t("card.discard")}
            </button>
          )}
        </span>
      </div>
    </div>
  );
});
