// The spreadsheet mapping wizard: a role for every column of a worksheet,
// then its rows staged; sheet after sheet until none is left.
import { useEffect, useRef, useState } from "react";
import { callCommand } from "../../frame/commands";
import { isDesktop } from "../../frame/bridge";
import { errorCode, errorMessage, failureParts, sameCode } from "../../frame/errors";
import { listenAuthenticated } from "../../frame/events";
import { logWarn } from "../../frame/log";
import { toast } from "../../frame/toasts";
import type { ExcelSheetPreview } from "../../frame/wire";
import { useT } from "../../texts/react";
import { useInbox } from "../inbox/state";
import { Dialog } from "../library/Dialog";
import { reportFailure } from "./report";

export const ROLES = [
  "stem",
  "choice-a",
  "choice-b",
  "choice-c",
  "choice-d",
  "answer",
  "solution",
  "subject",
  "difficulty",
  "raw-question",
  "ignore",
] as const;

type Step = "sheet" | "map" | "confirm" | "ask-next";
// Where the wizard goes once a stopped commit has ended.
type AfterStop = "close" | "back";
const CANCELLED = "E-CMD-IMPORT-CANCELLED";

export function ExcelWizard({ libPath, path, onClose }: { libPath: string; path: string; onClose: () => void }) {
  const t = useT("import");
  const inbox = useInbox();
  const [sheets, setSheets] = useState<readonly ExcelSheetPreview[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [done, setDone] = useState<ReadonlySet<string>>(new Set());
  const [step, setStep] = useState<Step>("sheet");
  const [sheet, setSheet] = useState<ExcelSheetPreview | null>(null);
  const [roles, setRoles] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  // Rows staged so far while a commit runs, as its progress events tell.
  const [staged, setStaged] = useState(0);
  // Asked to stop: the commit ends at its next batch, keeping nothing. The
  // ref is what the running commit reads when it ends.
  const [stopping, setStopping] = useState<AfterStop | null>(null);
  const stopAfter = useRef<AfterStop | null>(null);
  // The last commit was stopped: what it had staged went with it.
  const [stopped, setStopped] = useState(false);

  useEffect(() => {
    if (!isDesktop) {
      setFailure(t("excel.unsupported"));
      return;
    }
    let live = true;
    callCommand("import_excel_preview", { path }).then(
      (r) => live && setSheets(r.sheets),
      (e) => live && setFailure(errorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [path, t]);

  // Listening from the confirm step on, so that the first batch is heard.
  const confirming = step === "confirm";
  useEffect(() => {
    if (!confirming) return;
    let stop: (() => void) | null = null;
    let live = true;
    listenAuthenticated<{ sourceType?: string; status?: string; candidateCount?: number }>("import://progress", (p) => {
      if (live && p.sourceType === "excel" && p.status === "progress") setStaged(p.candidateCount ?? 0);
    }).then(
      (s) => (live ? (stop = s) : s()),
      (e) => logWarn("[excel wizard] progress listener registration failed", { error: errorMessage(e) }),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [confirming]);

  const left = (sheets ?? []).filter((s) => !done.has(s.name));
  const choose = (s: ExcelSheetPreview) => {
    setSheet(s);
    setRoles(s.headers.map((_, i) => s.guessed[i] ?? "ignore"));
    setFailure(null);
    setStep("map");
  };
  // One sheet left: no need to ask which.
  useEffect(() => {
    if (step === "sheet" && sheets && left.length === 1) choose(left[0]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step, sheets, done]);

  const commit = async () => {
    if (!sheet) return;
    setBusy(true);
    setStaged(0);
    setStopped(false);
    setFailure(null);
    try {
      const candidates = await callCommand("import_excel_commit", { libPath, path, mapping: { sheet: sheet.name, roles } });
      const m = candidates.filter((c) => c.source_type === "text-ai").length;
      toast.success(m > 0 ? t("excel.doneAi", { count: candidates.length, m }) : t("excel.done", { count: candidates.length }));
      inbox.bump();
      const next = new Set(done).add(sheet.name);
      setDone(next);
      if ((sheets ?? []).some((s) => !next.has(s.name))) setStep("ask-next");
      else onClose();
    } catch (e) {
      if (sameCode(errorCode(e), CANCELLED)) {
        toast.info(t("excel.cancelled"));
        setStopped(true);
        if (stopAfter.current === "close") onClose();
        else setStep("map");
      } else {
        reportFailure("excel.failed", e);
        setFailure(failureParts(e).text);
      }
    } finally {
      setBusy(false);
      stopAfter.current = null;
      setStopping(null);
    }
  };
  // Stopping waits for the commit's answer: only then is nothing of it left.
  const stop = (after: AfterStop) => {
    stopAfter.current = after;
    setStopping(after);
    callCommand("import_excel_cancel", { libPath }).catch((e) =>
      logWarn("[excel wizard] cancel failed", { error: errorMessage(e) }),
    );
  };

  const stems = roles.filter((r) => r === "stem").length;
  const empty = sheet !== null && sheet.row_count === 0;
  const buildable = !empty && (stems > 0 || roles.includes("raw-question"));
  const header = (s: ExcelSheetPreview, i: number) => (s.headers[i]?.trim() ? s.headers[i] : t("excel.column", { index: i + 1 }));
  const many = (sheets?.length ?? 0) > 1;

  return (
    <Dialog title={t("excel.title")} description={t("excel.description")} width={720} locked={busy} onClose={onClose}>
      {!sheets && !failure && <p className="lr-muted">{t("excel.loading")}</p>}
      {failure && (
        <p className="lr-import-failure" role="alert">
          {failure}
        </p>
      )}
      {sheets && step === "sheet" && (
        <div className="lr-import-sheets">
          <p>{t("excel.chooseSheet")}</p>
          {left.map((s) => (
            <button key={s.name} type="button" className="lr-button" onClick={() => choose(s)}>
              {s.name} · {s.row_count === 0 ? t("excel.noRows") : t("excel.columns", { count: s.headers.length })}
            </button>
          ))}
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" onClick={onClose}>
              {t("excel.cancel")}
            </button>
          </div>
        </div>
      )}
      {sheet && step === "map" && (
        <>
          <div className="lr-import-table-wrap">
            <table className="lr-import-table">
              <thead>
                <tr>
                  <th>{t("excel.header")}</th>
                  <th>{t("excel.preview")}</th>
                  <th>{t("excel.role")}</th>
                </tr>
              </thead>
              <tbody>
                {sheet.headers.map((_, i) => (
                  <tr key={i}>
                    <td>{header(sheet, i)}</td>
                    <td>
                      {sheet.sample_rows.slice(0, 3).map((row, r) => (
                        <div key={r} className="lr-import-cell">
                          {row[i]?.trim() ? row[i] : "—"}
                        </div>
                      ))}
                    </td>
                    <td>
                      <select
                        aria-label={header(sheet, i)}
                        value={roles[i] ?? "ignore"}
                        onChange={(e) => setRoles((old) => old.map((r, j) => (j === i ? e.target.value : r)))}
                      >
                        {ROLES.map((r) => (
                          <option key={r} value={r}>
                            {t("excel.roles." + r)}
                          </option>
                        ))}
                      </select>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {empty ? (
            <p className="lr-import-notice" role="alert">
              {t("excel.emptySheet", { name: sheet.name })}
            </p>
          ) : (
            !buildable && <p className="lr-import-notice">{t("excel.needStem")}</p>
          )}
          {stems > 1 && <p className="lr-import-notice">{t("excel.manyStems")}</p>}
          {stopped && (
            <p className="lr-import-notice" role="status">
              {t("excel.stoppedNotice")}
            </p>
          )}
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" onClick={onClose}>
              {t("excel.cancel")}
            </button>
            {many && (
              <button type="button" className="lr-button" onClick={() => setStep("sheet")}>
                {t("excel.back")}
              </button>
            )}
            <button type="button" className="lr-button lr-button-primary" disabled={!buildable} onClick={() => setStep("confirm")}>
              {t("excel.next")}
            </button>
          </div>
        </>
      )}
      {sheet && step === "confirm" && (
        <>
          <p>{t("excel.mappingOf", { name: sheet.name })}</p>
          <ul>
            {sheet.headers.map((_, i) => (
              <li key={i}>
                {header(sheet, i)}：{t("excel.roles." + (roles[i] ?? "ignore"))}
              </li>
            ))}
          </ul>
          <p>{t(roles.includes("raw-question") ? "excel.rowsAi" : "excel.rowsPlain", { count: sheet.row_count })}</p>
          {busy && (
            <p role="status" className="lr-muted">
              {stopping
                ? t("excel.stopping")
                : `${t("excel.committing")} ${t("excel.committed", { done: staged, total: sheet.row_count })}`}
            </p>
          )}
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" disabled={stopping !== null} onClick={busy ? () => stop("close") : onClose}>
              {t("excel.cancel")}
            </button>
            <button
              type="button"
              className="lr-button"
              disabled={stopping !== null}
              onClick={busy ? () => stop("back") : () => setStep("map")}
            >
              {t("excel.back")}
            </button>
            <button type="button" className="lr-button lr-button-primary" disabled={busy} onClick={() => void commit()}>
              {busy ? t("excel.committing") : t("excel.confirm")}
            </button>
          </div>
        </>
      )}
      {step === "ask-next" && (
        <>
          <p>{t("excel.askNext", { count: left.length })}</p>
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" onClick={onClose}>
              {t("excel.finish")}
            </button>
            <button
              type="button"
              className="lr-button lr-button-primary"
              onClick={() => {
                setSheet(null);
                setStep("sheet");
              }}
            >
              {t("excel.continue")}
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}
