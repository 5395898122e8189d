// The progress boxes fed by the backend's import events and the banner of
// unfinished batches, both for the library they were mounted for (the area
// is keyed by it, so a late answer for another library is dropped).
import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { listenAuthenticated } from "../../frame/events";
import { logWarn } from "../../frame/log";
import { toast } from "../../frame/toasts";
import type { ImportBatch, ImportBatchRecoveryPreview } from "../../frame/wire";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { noteSessionBatch, ranThisSession } from "./batches";
import { fileName, formatClock, stageKey } from "./model";

const HIDE_AFTER_MS = 4000;

interface ProgressEvent {
  sourceType?: string;
  intent?: string;
  stage?: string;
  status?: string;
  candidateCount?: number;
}

interface BatchEvent {
  batchId?: string;
  totalFiles?: number;
  fileIndex?: number;
  status?: string;
  stage?: string | null;
}

function useHideTimer(): [(ms: number, hide: () => void) => void, () => void] {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const clear = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const later = useCallback(
    (ms: number, hide: () => void) => {
      clear();
      timer.current = setTimeout(hide, ms);
    },
    [clear],
  );
  useEffect(() => clear, [clear]);
  return [later, clear];
}

function subscribe<T>(event: string, tag: string, handler: (payload: T) => void): () => void {
  let stop: (() => void) | null = null;
  let live = true;
  listenAuthenticated<T>(event, handler).then(
    (s) => (live ? (stop = s) : s()),
    (e) => logWarn(`[${tag}] listener registration failed`, { error: errorMessage(e) }),
  );
  return () => {
    live = false;
    stop?.();
  };
}

export function ProgressArea({ libPath }: { libPath: string }) {
  const t = useT("import");
  const [single, setSingle] = useState<ProgressEvent | null>(null);
  const [batch, setBatch] = useState<BatchEvent | null>(null);
  const [started, setStarted] = useState<{ id: string; at: number } | null>(null);
  // The files of the batch that failed, by index.
  const [failedFiles, setFailedFiles] = useState<{ id: string; files: ReadonlySet<number> }>({ id: "", files: new Set() });
  const [now, setNow] = useState(() => Date.now());
  const [hideSingle, clearSingle] = useHideTimer();
  const [hideBatch, clearBatch] = useHideTimer();
  const [unfinished, setUnfinished] = useState<readonly ImportBatch[]>([]);
  const [checking, setChecking] = useState<string | null>(null);
  const [preview, setPreview] = useState<ImportBatchRecoveryPreview | null>(null);
  const request = useRef(0);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const loadUnfinished = useCallback(() => {
    const mine = ++request.current;
    callCommand("import_batch_list_unfinished", { libPath }).then(
      (list) => mounted.current && mine === request.current && setUnfinished(list.filter((b) => !ranThisSession(b.batchId))),
      () => {},
    );
  }, [libPath]);
  useEffect(loadUnfinished, [loadUnfinished]);

  useEffect(
    () =>
      subscribe<ProgressEvent>("import://progress", "import progress", (p) => {
        // A batch approval shows its progress in the inbox, beside its stop.
        if (p.intent === "manual_save" || p.sourceType === "approval") return;
        clearSingle();
        setSingle(p);
        if (p.status === "completed" || p.status === "failed" || p.status === "cancelled") hideSingle(HIDE_AFTER_MS, () => setSingle(null));
      }),
    [hideSingle, clearSingle],
  );

  useEffect(
    () =>
      subscribe<BatchEvent>("import://batch-progress", "import batch progress", (p) => {
        clearBatch();
        noteSessionBatch(p.batchId);
        // The end of a file names no stage: the box stays at the last one it showed.
        setBatch((old) => (p.stage == null && old && old.batchId === p.batchId && old.fileIndex === p.fileIndex ? { ...p, stage: old.stage } : p));
        const id = p.batchId ?? "";
        setStarted((s) => (s && s.id === id ? s : { id, at: Date.now() }));
        setFailedFiles((f) => {
          const files = f.id === id ? f.files : new Set<number>();
          if (p.status !== "failed" || files.has(p.fileIndex ?? 0)) return f.id === id ? f : { id, files };
          return { id, files: new Set([...files, p.fileIndex ?? 0]) };
        });
        setNow(Date.now());
        if (p.status !== "processing" && (p.fileIndex ?? 0) + 1 >= (p.totalFiles ?? 0))
          hideBatch(HIDE_AFTER_MS, () => {
            setBatch(null);
            loadUnfinished();
          });
      }),
    [hideBatch, clearBatch, loadUnfinished],
  );

  const ticking = batch?.status === "processing";
  // The last file's end: the box says how the batch went, not what it was doing.
  const ended = !!batch && !ticking && (batch.fileIndex ?? 0) + 1 >= (batch.totalFiles ?? 0);
  const failedCount = batch && failedFiles.id === (batch.batchId ?? "") ? failedFiles.files.size : 0;
  useEffect(() => {
    if (!ticking) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);

  const check = async (batchId: string) => {
    setChecking(batchId);
    try {
      const result = await callCommand("import_batch_recovery_preview", { libPath, batchId });
      if (!mounted.current) return;
      if (result.batchId !== batchId) toast.error(t("unfinished.mismatch"));
      else setPreview(result);
    } catch (e) {
      if (mounted.current) toast.error(errorMessage(e));
    } finally {
      if (mounted.current) setChecking(null);
    }
  };

  const dismiss = () => {
    const list = unfinished;
    request.current++;
    setUnfinished([]);
    for (const b of list) callCommand("import_batch_dismiss", { libPath, batchId: b.batchId }).catch(() => {});
  };

  const singleText =
    single &&
    (single.status === "completed"
      ? t("progress.completed", { count: single.candidateCount ?? 0 })
      : single.status === "failed"
        ? t("progress.failed")
        : single.status === "cancelled"
          ? t("progress.cancelled")
          : t(stageKey(single.stage)));

  return (
    <>
      {unfinished.length > 0 && (
        <div className="lr-import-banner" role="status">
          <p>{t("unfinished.banner", { count: unfinished.length })}</p>
          {unfinished
            .filter((b) => b.sourceType === "ocr")
            .map((b) => (
              <button key={b.batchId} type="button" className="lr-button" disabled={checking !== null} onClick={() => void check(b.batchId)}>
                {t("unfinished.check")}
              </button>
            ))}
          <button type="button" className="lr-button" onClick={dismiss}>
            {t("unfinished.dismiss")}
          </button>
        </div>
      )}
      <div className="lr-import-progress">
        {batch && (
          <div className="lr-import-box" role="status" data-testid="batch-progress">
            {ended ? (
              <p>
                {failedCount > 0
                  ? t("progress.batchFailed", { count: failedCount, total: batch.totalFiles ?? 0 })
                  : t("progress.batchDone", { total: batch.totalFiles ?? 0 })}
              </p>
            ) : (
              <>
                <p>{t("progress.file", { current: (batch.fileIndex ?? 0) + 1, total: batch.totalFiles ?? 0 })}</p>
                <p>{t(stageKey(batch.stage))}</p>
              </>
            )}
            <p className="lr-muted">{t("progress.elapsed", { time: formatClock(started ? now - started.at : 0) })}</p>
          </div>
        )}
        {singleText && (
          <div
            className="lr-import-box"
            role="status"
            data-testid="import-progress"
            onClick={() => {
              clearSingle();
              setSingle(null);
            }}
          >
            <p>{singleText}</p>
            <button type="button" className="lr-toast-close" aria-label={t("progress.close")}>
              ×
            </button>
          </div>
        )}
      </div>
      {preview && (
        <Dialog title={t("unfinished.title")} onClose={() => setPreview(null)} width={520}>
          <p>{t("unfinished.explain")}</p>
          <p>{t("unfinished.verified", { count: preview.recoverablePaths.length })}</p>
          <ul>
            {preview.recoverablePaths.map((p) => (
              <li key={p}>{fileName(p)}</li>
            ))}
          </ul>
          {preview.skippedFiles.length > 0 && (
            <>
              <p>{t("unfinished.skipped", { count: preview.skippedFiles.length })}</p>
              <ul>
                {preview.skippedFiles.map((f) => (
                  <li key={f.path}>
                    {fileName(f.path)}：{f.reason}
                  </li>
                ))}
              </ul>
            </>
          )}
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" onClick={() => setPreview(null)}>
              {t("unfinished.close")}
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}
