// The inbox in the main pane: header with filters, the batch lists, failed
// OCR pages and one card per candidate; and the import history dialog.
import { useVirtualizer } from "@tanstack/react-virtual";
import { Fragment, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { track } from "../../frame/analytics";
import { callCommand } from "../../frame/commands";
import { errorMessage, recordedFailure } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { storedPath } from "../../frame/settings";
import { toast } from "../../frame/toasts";
import { useBusyRun } from "../../frame/useBusyRun";
import type { CandidateQuestion, ImportEventRecord, InboxItem } from "../../frame/wire";
import { formatNumber } from "../../texts/format";
import { useT } from "../../texts/react";
import { resolveAiContext } from "../ai/context";
import { useWidth } from "../browser/QuestionList";
import { Dialog } from "../library/Dialog";
import {
  failedPageRows,
  isRawPlaceholder,
  ocrIneligibility,
  relativeTime,
  shownRef,
  sourceInfo,
  sourceTypeOf,
  visibleItems,
  type Sort,
  type SourceFilter,
  type StatusFilter,
} from "./model";
import { InboxCard, type InboxCardActions } from "./InboxCard";
import { ConfidenceBadge, FailedPageRow, StemLine } from "./parts";
import { startRun } from "./run";
import { useInbox } from "./state";
import "./inbox.css";
import { Tooltip } from "../../frame/Tooltip";

// A list action waiting longer than this shows the queued notice.
const QUEUED_AFTER_MS = 2000;

// Runs list actions one at a time and says when one waits behind AI work.
function useListAction() {
  const { busy, run } = useBusyRun();
  const [queued, setQueued] = useState(false);
  const go = (job: () => Promise<void>) =>
    run(async () => {
      const timer = setTimeout(() => setQueued(true), QUEUED_AFTER_MS);
      try {
        await job();
      } finally {
        clearTimeout(timer);
        setQueued(false);
      }
    });
  return { busy, queued, go };
}

// Card grid: columns at least 260 px wide, cards 210 px high (list rows 108 px).
const CARD_MIN = 260;
const GAP = 12;
const ROW = { card: 210, list: 108 };

// Only the cards in view (and a few rows around them) are drawn.
function CardGrid({ items, view, scroller, render }: {
  items: readonly InboxItem[];
  view: "card" | "list";
  scroller: React.RefObject<HTMLDivElement | null>;
  render: (item: InboxItem) => ReactNode;
}) {
  const grid = useRef<HTMLDivElement>(null);
  const width = useWidth(grid);
  const cols = view === "list" ? 1 : Math.max(1, Math.floor((width + GAP) / (CARD_MIN + GAP)));
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    if (grid.current && scroller.current)
      setMargin(grid.current.getBoundingClientRect().top - scroller.current.getBoundingClientRect().top + scroller.current.scrollTop);
  });
  const virtual = useVirtualizer({
    count: Math.ceil(items.length / cols),
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW[view] + GAP,
    overscan: 6,
    scrollMargin: margin,
  });
  return (
    <div ref={grid} className="lr-inbox-cards" data-view={view} style={{ height: virtual.getTotalSize(), position: "relative" }}>
      {virtual.getVirtualItems().map((row) => (
        <div
          key={row.key}
          className="lr-inbox-row"
          style={{ transform: `translateY(${row.start - margin}px)`, gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))` }}
        >
          {items.slice(row.index * cols, row.index * cols + cols).map(render)}
        </div>
      ))}
    </div>
  );
}

// Checked rows of a batch list: rows that appear later are checked by `initial`.
function useChecks(ids: readonly string[], initial: (id: string) => boolean) {
  const [checked, setChecked] = useState<Record<string, boolean>>({});
  const seen = useRef(new Set<string>());
  useEffect(() => {
    const fresh = ids.filter((id) => !seen.current.has(id));
    if (fresh.length === 0) return;
    for (const id of fresh) seen.current.add(id);
    setChecked((old) => ({ ...old, ...Object.fromEntries(fresh.map((id) => [id, initial(id)])) }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ids.join("\n")]);
  const set = (id: string, v: boolean) => setChecked((old) => ({ ...old, [id]: v }));
  return { checked, set };
}

const lintError = (c: CandidateQuestion) => c.lint.find((l) => l.severity === "error");

// Rows of a batch list, about 26 px each; the list scrolls in a box of ten.
const BATCH_ROW = 26;

// Where a drawn row of a batch list sits: its `li` takes these as they are.
interface RowSlot {
  ref: (el: Element | null) => void;
  "data-index": number;
  className: string;
  style: React.CSSProperties;
}

// A batch list of any length: only the rows in its box (and a few around
// them) are drawn; a row with a failure grows and is measured as it is.
function BatchRows<T>({ rows, row }: { rows: readonly T[]; row: (r: T, slot: RowSlot) => ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => box.current,
    estimateSize: () => BATCH_ROW,
    overscan: 8,
  });
  return (
    <div ref={box} className="lr-inbox-batch-rows">
      <ul style={{ height: virtual.getTotalSize() }}>
        {virtual.getVirtualItems().map((v) => (
          <Fragment key={v.key}>
            {row(rows[v.index], {
              ref: virtual.measureElement,
              "data-index": v.index,
              className: "lr-inbox-batch-slot",
              style: { transform: `translateY(${v.start}px)` },
            })}
          </Fragment>
        ))}
      </ul>
    </div>
  );
}

function DeterministicBatch({ items, onOpen }: { items: readonly CandidateQuestion[]; onOpen: (id: string) => void }) {
  const t = useT("import");
  const library = useLibrary();
  const inbox = useInbox();
  const libPath = library.path ?? "";
  const byId = useMemo(() => new Map(items.map((c) => [c.item_id, c])), [items]);
  const ids = useMemo(() => items.map((c) => c.item_id), [items]);
  const { checked, set } = useChecks(ids, (id) => !lintError(byId.get(id)!));
  // A failure of the one-by-one retry with a new id, over the batch's.
  const [retried, setRetried] = useState<Record<string, string | null>>({});
  const { busy: retrying, run } = useBusyRun();
  const batch = inbox.batch;
  const busy = retrying || batch !== null;
  const chosen = items.filter((c) => checked[c.item_id]);
  const failureOf = (id: string) => (id in retried ? retried[id] : inbox.batchFailures[id]);

  const approveAll = () => {
    setRetried({});
    void inbox.approveBatch(chosen.map((c) => c.item_id));
  };
  const reassign = (id: string) =>
    run(async () => {
      try {
        await callCommand("import_approve", { libPath, itemId: id, reassignId: true, markReview: false });
        setRetried((old) => ({ ...old, [id]: null }));
        toast.success(t("toast.imported", { ok: 1, total: 1 }));
        library.bumpData();
      } catch (e) {
        const message = errorMessage(e);
        setRetried((old) => ({ ...old, [id]: message }));
        toast.error(t("toast.approveFailed", { error: message }));
      }
      inbox.bump();
    });

  if (items.length === 0) return null;
  return (
    <section className="lr-inbox-batch" aria-label={t("batch.deterministic.title", { count: items.length })}>
      <h3>{t("batch.deterministic.title", { count: items.length })}</h3>
      <BatchRows
        rows={items}
        row={(c, slot) => {
          const error = lintError(c);
          const failure = failureOf(c.item_id);
          return (
            <li {...slot} data-lint-error={error ? true : undefined} data-item={c.item_id}>
              <input
                type="checkbox"
                aria-label={c.item_id}
                checked={!!checked[c.item_id]}
                disabled={busy}
                onChange={(e) => set(c.item_id, e.target.checked)}
              />
              <Tooltip text={error?.message}>
                <button type="button" className="lr-link" onClick={() => onOpen("pending:" + c.item_id)}>
                  <StemLine c={c} max={80} fallback={c.item_id} />
                </button>
              </Tooltip>
              <ConfidenceBadge value={c.confidence} />
              {failure && (
                <span className="lr-inbox-error" role="alert">
                  {failure}
                </span>
              )}
              {/* An id the library holds already: this list can give the question a new one. */}
              {failure?.includes("已存在于题库") && (
                <button type="button" className="lr-button lr-button-small" disabled={busy} onClick={() => void reassign(c.item_id)}>
                  {t("batch.deterministic.reassign")}
                </button>
              )}
            </li>
          );
        }}
      />
      <div className="lr-inbox-batch-actions">
        {batch ? (
          <>
            <p role="status" className="lr-muted">
              {batch.stopping
                ? t("batch.deterministic.stopping")
                : t("batch.deterministic.approving", { done: formatNumber(batch.approved), total: formatNumber(batch.total) })}
            </p>
            <button type="button" className="lr-button" disabled={batch.stopping} onClick={inbox.stopBatch}>
              {t("batch.deterministic.stop")}
            </button>
          </>
        ) : (
          <button type="button" className="lr-button lr-button-primary" disabled={busy || chosen.length === 0} onClick={approveAll}>
            {t("batch.deterministic.approve", { count: chosen.length })}
          </button>
        )}
      </div>
    </section>
  );
}

function OcrBatch({ items, onOpen }: { items: readonly CandidateQuestion[]; onOpen: (id: string) => void }) {
  const t = useT("import");
  const library = useLibrary();
  const inbox = useInbox();
  const libPath = library.path ?? "";
  const reasons = useMemo(() => new Map(items.map((c) => [c.item_id, ocrIneligibility(c)])), [items]);
  const eligibleIds = useMemo(() => items.filter((c) => !reasons.get(c.item_id)).map((c) => c.item_id), [items, reasons]);
  // Rows that become eligible are checked then.
  const { checked, set } = useChecks(eligibleIds, () => true);
  const [failures, setFailures] = useState<Record<string, string>>({});
  const { busy, run } = useBusyRun();
  const chosen = eligibleIds.filter((id) => checked[id]);
  const approve = () =>
    run(async () => {
      try {
        const r = await callCommand("inbox_batch_approve_for_review", { libPath, itemIds: chosen });
        setFailures(Object.fromEntries(r.failed.map((f) => [f.item_id, recordedFailure(f.error)])));
        library.bumpData();
      } catch (e) {
        toast.error(t("toast.approveFailed", { error: errorMessage(e) }));
      }
      inbox.bump();
    });
  return (
    <section className="lr-inbox-batch" aria-label={t("batch.ocr.title")}>
      <h3>{t("batch.ocr.title")}</h3>
      {items.length === 0 ? (
        <p className="lr-muted">{t("batch.ocr.empty")}</p>
      ) : (
        <BatchRows
          rows={items}
          row={(c, slot) => {
            const reason = reasons.get(c.item_id);
            return (
              <li {...slot} data-item={c.item_id}>
                <input
                  type="checkbox"
                  aria-label={c.item_id}
                  checked={!reason && !!checked[c.item_id]}
                  disabled={busy || !!reason}
                  onChange={(e) => set(c.item_id, e.target.checked)}
                />
                <button type="button" className="lr-link" onClick={() => onOpen("pending:" + c.item_id)}>
                  <StemLine c={c} max={80} fallback={shownRef(c.source_ref) || c.item_id} />
                </button>
                {reason && <span className="lr-muted">{t(reason.key, reason.values)}</span>}
                {failures[c.item_id] && <span className="lr-inbox-error">{failures[c.item_id]}</span>}
              </li>
            );
          }}
        />
      )}
      <button type="button" className="lr-button" disabled={busy || chosen.length === 0} onClick={() => void approve()}>
        {t("batch.ocr.approve", { count: chosen.length })}
      </button>
    </section>
  );
}

export function HistoryDialog({ onClose }: { onClose: () => void }) {
  const t = useT("import");
  const library = useLibrary();
  const [rows, setRows] = useState<ImportEventRecord[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!library.path) return;
    callCommand("import_history", { libPath: library.path, limit: null }).then(setRows, (e) => setError(errorMessage(e)));
  }, [library.path]);
  const now = Date.now();
  let body: ReactNode;
  if (error) body = <p role="alert">{t("historyDialog.failed", { error })}</p>;
  else if (rows === null) body = <p className="lr-muted">{t("historyDialog.loading")}</p>;
  else if (rows.length === 0) body = <p className="lr-muted">{t("historyDialog.empty")}</p>;
  else
    body = (
      <ul className="lr-history">
        {rows.map((r, i) => {
          const when = relativeTime(r.ts, now);
          return (
            <li key={i} data-event={r.event}>
              <strong>{t("historyDialog.events." + r.event, { defaultValue: r.event })}</strong> <span>{r.source_type}</span> <span>×{r.count}</span>{" "}
              {r.detail && <span className="lr-muted">{r.detail}</span>} <span className="lr-muted">{t(when.key, when.values)}</span>
            </li>
          );
        })}
      </ul>
    );
  return (
    <Dialog title={t("historyDialog.title")} onClose={onClose} width={560}>
      {body}
    </Dialog>
  );
}

export function InboxView() {
  const t = useT("import");
  const library = useLibrary();
  const inbox = useInbox();
  const libPath = library.path ?? "";
  const [status, setStatus] = useState<StatusFilter>("all");
  const [source, setSource] = useState<SourceFilter>("all");
  const [sort, setSort] = useState<Sort>("confidence");
  const [view, setView] = useState<"card" | "list">("card");
  const [history, setHistory] = useState(false);
  const { busy, queued, go } = useListAction();
  const restructuring = useRef(false);
  const body = useRef<HTMLDivElement>(null);
  const [restructureBusy, setRestructureBusy] = useState(false);

  const all = inbox.items;
  const shown = useMemo(() => visibleItems(all, status, source, sort), [all, status, source, sort]);
  const filtered = status !== "all" || source !== "all";
  // Worked out once per listing and filter: a large inbox holds tens of thousands.
  const { withCandidate, raw, deterministic, ocr, failedRows } = useMemo(() => {
    const withCandidate = shown.filter((i) => i.candidate);
    const pendingOk = shown.filter((i) => i.origin === "pending" && i.candidate && i.status !== "failed");
    return {
      withCandidate,
      raw: withCandidate.filter((i) => i.origin === "pending" && isRawPlaceholder(i.candidate!)),
      deterministic: pendingOk.filter((i) => sourceInfo(sourceTypeOf(i)).deterministic).map((i) => i.candidate!),
      ocr: pendingOk.filter((i) => i.candidate!.source_type === "ocr").map((i) => i.candidate!),
      failedRows: failedPageRows(shown),
    };
  }, [shown]);
  // One clock reading per listing, so that cards keep their props while scrolled.
  const now = useMemo(() => Date.now(), [all]);

  const open = (id: string) => inbox.select(id);
  const discard = (itemId: string) =>
    go(async () => {
      try {
        await callCommand("import_discard", { libPath, itemId });
        toast.success(t("toast.discarded"));
        if (inbox.selected === "pending:" + itemId) inbox.select(null);
      } catch (e) {
        toast.error(t("toast.discardFailed", { error: errorMessage(e) }));
      }
      inbox.bump();
    });
  const retry = (item: InboxItem) =>
    go(async () => {
      try {
        // The inbox id: "pending:<item>" or "ocr-page:<job>:<page>".
        await callCommand("inbox_retry", { libPath, itemId: item.id });
        track("error.recovered", { code: "inbox.retry" });
      } catch (e) {
        toast.error(t("toast.retryFailed", { error: errorMessage(e) }));
      }
      inbox.bump();
    });
  const latest = useRef({ discard, retry, open, busy: inbox.busy });
  latest.current = { discard, retry, open, busy: inbox.busy };
  const cardActions = useMemo<InboxCardActions>(
    () => ({
      select: (item) => !latest.current.busy && latest.current.open(item.id),
      retry: (item) => void latest.current.retry(item),
      discard: (item) => void latest.current.discard(item.candidate!.item_id),
    }),
    [],
  );
  const restructureAll = async () => {
    if (restructuring.current) return;
    restructuring.current = true;
    setRestructureBusy(true);
    try {
      const ctx = await resolveAiContext(libPath).catch((e) => {
        toast.error(errorMessage(e));
        return undefined;
      });
      if (ctx === undefined) return;
      if (!ctx) return void toast.error(t("toast.aiOff"));
      const started = libPath;
      let ok = 0;
      let failed = 0;
      let reason = "";
      for (const item of raw) {
        if (library.path !== started) return;
        try {
          await callCommand("import_resplit", {
            libPath,
            itemId: item.candidate!.item_id,
            aiProvider: ctx.provider,
            aiModel: ctx.model,
            aiApiKey: null,
            templateDir: storedPath("lr-tex-template"),
            cacheDir: storedPath("lr-tex-cache"),
          });
          ok++;
        } catch (e) {
          if (failed++ === 0) reason = errorMessage(e);
        }
      }
      if (failed === 0) toast.success(t("toast.restructured", { count: ok }));
      else toast.error(t("toast.restructurePartial", { ok, failed, reason }));
      inbox.bump();
    } finally {
      restructuring.current = false;
      setRestructureBusy(false);
    }
  };

  const select = <V extends string>(label: string, value: V, set: (v: V) => void, options: readonly V[], prefix: string) => (
    <select aria-label={t(label)} value={value} onChange={(e) => set(e.target.value as V)}>
      {options.map((o) => (
        <option key={o} value={o}>
          {t(`${prefix}.${o}`)}
        </option>
      ))}
    </select>
  );

  return (
    <div className="lr-inbox" aria-label={t("inbox.title")}>
      <header className="lr-inbox-header">
        <h2>
          <span aria-hidden>📥</span> {t("inbox.title")}{" "}
          <span className="lr-inbox-count">{filtered ? `${shown.length} / ${inbox.count}` : inbox.count}</span>
        </h2>
        {queued && <p role="status" className="lr-inbox-queued">{t("inbox.queued")}</p>}
        <div className="lr-inbox-tools">
          <button
            type="button"
            className="lr-button lr-button-primary"
            disabled={withCandidate.length === 0}
            onClick={() => inbox.setRun(startRun(withCandidate.map((i) => i.id)))}
          >
            {t("inbox.startReview", { count: withCandidate.length })}
          </button>
          {raw.length > 0 && (
            <button type="button" className="lr-button" disabled={restructureBusy} aria-busy={restructureBusy || undefined} onClick={() => void restructureAll()}>
              {restructureBusy && <span className="lr-spinner" aria-hidden />}
              {t("inbox.restructure", { count: raw.length })}
            </button>
          )}
          {select("inbox.status.label", status, setStatus, ["all", "ready_to_import", "needs_review", "failed"] as const, "inbox.status")}
          {select("inbox.source.label", source, setSource, ["all", "text", "excel", "word", "web", "ocr"] as const, "inbox.source")}
          {select("inbox.sort.label", sort, setSort, ["confidence", "time"] as const, "inbox.sort")}
          {select("inbox.view.label", view, setView, ["card", "list"] as const, "inbox.view")}
          <button type="button" className="lr-button" onClick={() => setHistory(true)}>
            {t("inbox.history")}
          </button>
        </div>
      </header>
      <div className="lr-inbox-body" ref={body}>
        {all.length === 0 && inbox.unreadable ? (
          <div className="lr-placeholder" role="status">
            <p>
              <strong>{t("inbox.unreadable")}</strong>
            </p>
            <p className="lr-muted lr-inbox-unreadable">{inbox.unreadable}</p>
          </div>
        ) : all.length === 0 ? (
          <div className="lr-placeholder">
            <p>
              <strong>{t("inbox.empty.title")}</strong>
            </p>
            <p className="lr-muted">{t("inbox.empty.hint")}</p>
          </div>
        ) : shown.length === 0 ? (
          <div className="lr-placeholder">
            <p>
              <strong>{t("inbox.noMatch.title")}</strong>
            </p>
            <p className="lr-muted">{t("inbox.noMatch.hint", { count: inbox.count })}</p>
            <button
              type="button"
              className="lr-button"
              onClick={() => {
                setStatus("all");
                setSource("all");
              }}
            >
              {t("inbox.noMatch.clear")}
            </button>
          </div>
        ) : (
          <>
            <DeterministicBatch items={deterministic} onOpen={open} />
            {(ocr.length > 0 || source === "ocr") && <OcrBatch items={ocr} onOpen={open} />}
            {failedRows.length > 0 && (
              <ul className="lr-failed-pages">
                {failedRows.map((row, i) => (
                  <FailedPageRow key={i} row={row} onRetry={(item) => void retry(item)} busy={busy} />
                ))}
              </ul>
            )}
            <CardGrid
              items={withCandidate}
              view={view}
              scroller={body}
              render={(item) => (
                <InboxCard
                  key={item.id}
                  item={item}
                  libPath={libPath}
                  list={view === "list"}
                  selected={inbox.selected === item.id}
                  actions={cardActions}
                  busy={busy}
                  now={now}
                />
              )}
            />
          </>
        )}
      </div>
      {history && <HistoryDialog onClose={() => setHistory(false)} />}
    </div>
  );
}
