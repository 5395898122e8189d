// The settings dialog's privacy tab: both consents, what was reported, the
// library's interface-call log and the support log bundle. Every command here
// is called raw: its failures are plain texts.
import { useEffect, useState, type ReactNode } from "react";
import { getAnalyticsConsent, setAnalyticsConsent } from "../../frame/analytics";
import { invokeRaw } from "../../frame/invoke";
import { useLibrary } from "../../frame/library";
import { saveDialog } from "../../frame/shell";
import { toast } from "../../frame/toasts";
import type { InterfaceLogEntry, TelemetryHistoryRow } from "../../frame/wire";
import { useT } from "../../texts/react";
import { ContributionsSection } from "../account/Contributions";
import { Dialog } from "../library/Dialog";
import { bundleText, callLogText, clearOutcomeText, historyCells, plainFailure } from "./model";
import "./privacy.css";

const LIMIT = 50;

function Toggle({ label, on, disabled, onChange }: { label: string; on: boolean; disabled?: boolean; onChange: (v: boolean) => void }) {
  const t = useT("settings");
  return (
    <button type="button" className="lr-button" aria-pressed={on} aria-label={label} disabled={disabled} onClick={() => onChange(!on)}>
      {on ? t("privacy.on") : t("privacy.off")}
    </button>
  );
}

// A confirmation inside the settings dialog: its points, then cancel or go on.
function Confirm({ title, onCancel, onConfirm, confirmLabel, children }: {
  title: string;
  onCancel: () => void;
  onConfirm: () => void;
  confirmLabel: string;
  children: ReactNode;
}) {
  const t = useT("settings");
  return (
    <Dialog title={title} onClose={onCancel} width={480}>
      {children}
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" onClick={onCancel}>
          {t("privacy.cancel")}
        </button>
        <button type="button" className="lr-button lr-button-primary" onClick={onConfirm}>
          {confirmLabel}
        </button>
      </div>
    </Dialog>
  );
}

function Consents() {
  const t = useT("settings");
  const [analytics, setAnalytics] = useState<boolean | null>(null);
  const [crash, setCrash] = useState(false);
  useEffect(() => {
    let live = true;
    getAnalyticsConsent()
      .then((v) => live && setAnalytics(v))
      .catch(() => live && setAnalytics(false));
    invokeRaw("crash_consent_state")
      .then((s) => live && setCrash(s.consented === true))
      .catch(() => live && setCrash(false));
    return () => {
      live = false;
    };
  }, []);
  if (analytics === null) return <p className="lr-muted">{t("privacy.loading")}</p>;
  const changeAnalytics = (value: boolean) => {
    setAnalytics(value);
    setAnalyticsConsent(value).catch(() => setAnalytics(!value));
  };
  const changeCrash = (value: boolean) => {
    setCrash(value);
    invokeRaw("crash_set_consent", { consented: value }).catch(() => setCrash(!value));
  };
  return (
    <>
      <div className="lr-settings-row" data-lr-privacy="analytics">
        <div>
          <h4>{t("privacy.analyticsTitle")}</h4>
          <p className="lr-muted lr-small">{t("privacy.analyticsText")}</p>
          <p className="lr-muted lr-small">{t("privacy.analyticsFlow")}</p>
        </div>
        <Toggle label={t("privacy.analyticsTitle")} on={analytics} onChange={changeAnalytics} />
      </div>
      <div className="lr-settings-row" data-lr-privacy="crash">
        <div>
          <h4>{t("privacy.crashTitle")}</h4>
          <p className="lr-muted lr-small">{t("privacy.crashText")}</p>
          <p className="lr-muted lr-small">{t("privacy.crashFlow")}</p>
        </div>
        <Toggle label={t("privacy.crashTitle")} on={crash} onChange={changeCrash} />
      </div>
    </>
  );
}

type History = { kind: "hidden" } | { kind: "rows"; rows: TelemetryHistoryRow[] } | { kind: "failed" };

function Uploaded() {
  const t = useT("settings");
  const [history, setHistory] = useState<History>({ kind: "hidden" });
  const [confirming, setConfirming] = useState(false);
  const view = () =>
    invokeRaw("telemetry_view_history", { limit: LIMIT })
      .then((rows) => setHistory({ kind: "rows", rows }))
      .catch(() => setHistory({ kind: "failed" }));
  const exportCopy = async () => {
    try {
      const path = await saveDialog("telemetry-history.json", [{ name: "JSON", extensions: ["json"] }]);
      if (!path) return;
      await invokeRaw("telemetry_export_history", { path });
      toast.success(t("privacy.historyExported"));
    } catch (e) {
      toast.error(t("privacy.exportFailed", { message: plainFailure(e) }));
    }
  };
  const clear = async () => {
    setConfirming(false);
    try {
      const r = clearOutcomeText(await invokeRaw("telemetry_clear_cloud"), t);
      if (r.kind === "success") toast.success(r.text);
      else toast.warning(r.text);
      setHistory((h) => (h.kind === "hidden" ? h : { kind: "rows", rows: [] }));
    } catch (e) {
      toast.error(t("privacy.clearFailed", { message: plainFailure(e) }));
    }
  };
  return (
    <section aria-label={t("privacy.uploadedTitle")}>
      <h4>{t("privacy.uploadedTitle")}</h4>
      <p className="lr-muted lr-small">{t("privacy.uploadedText")}</p>
      <div className="lr-privacy-actions">
        <button type="button" className="lr-button" onClick={view}>
          {t("privacy.viewHistory")}
        </button>
        <button type="button" className="lr-button" onClick={exportCopy}>
          {t("privacy.exportHistory")}
        </button>
        <button type="button" className="lr-button" onClick={() => setConfirming(true)}>
          {t("privacy.clearCloud")}
        </button>
      </div>
      {history.kind === "failed" && <p className="lr-error-text">{t("privacy.historyFailed")}</p>}
      {history.kind === "rows" &&
        (history.rows.length === 0 ? (
          <p className="lr-muted">{t("privacy.historyEmpty")}</p>
        ) : (
          <table className="lr-privacy-table" aria-label={t("privacy.viewHistory")}>
            <thead>
              <tr>
                <th>{t("privacy.colTime")}</th>
                <th>{t("privacy.colEvent")}</th>
                <th>{t("privacy.colProperties")}</th>
              </tr>
            </thead>
            <tbody>
              {history.rows.map((row) => {
                const c = historyCells(row);
                return (
                  <tr key={row.id}>
                    <td>{c.time}</td>
                    <td>{c.event}</td>
                    <td>
                      <code>{c.properties}</code>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        ))}
      {confirming && (
        <Confirm title={t("privacy.clearTitle")} confirmLabel={t("privacy.clearConfirm")} onCancel={() => setConfirming(false)} onConfirm={clear}>
          <p>
            {t("privacy.clearTextBefore")}
            <strong>{t("privacy.clearTextBold")}</strong>
            {t("privacy.clearTextAfter")}
          </p>
          <ul>
            <li>{t("privacy.clearPointAsync")}</li>
            <li>{t("privacy.clearPointLocal")}</li>
            <li>{t("privacy.clearPointId")}</li>
          </ul>
        </Confirm>
      )}
    </section>
  );
}

type Calls = { kind: "hidden" } | { kind: "rows"; rows: InterfaceLogEntry[] } | { kind: "failed" };

function CallLog({ libPath }: { libPath: string }) {
  const t = useT("settings");
  const [calls, setCalls] = useState<Calls>({ kind: "hidden" });
  useEffect(() => setCalls({ kind: "hidden" }), [libPath]);
  const view = () =>
    invokeRaw("interface_log_recent", { libPath, limit: LIMIT })
      .then((rows) => setCalls({ kind: "rows", rows }))
      .catch(() => setCalls({ kind: "failed" }));
  return (
    <section aria-label={t("privacy.callLogTitle")}>
      <h4>{t("privacy.callLogTitle")}</h4>
      <p className="lr-muted lr-small">{t("privacy.callLogText")}</p>
      <button type="button" className="lr-button" onClick={view}>
        {t("privacy.callLogView")}
      </button>
      {calls.kind === "failed" && <p className="lr-error-text">{t("privacy.callLogFailed")}</p>}
      {calls.kind === "rows" &&
        (calls.rows.length === 0 ? (
          <p className="lr-muted">{t("privacy.callLogEmpty")}</p>
        ) : (
          <ul className="lr-privacy-calls">
            {calls.rows.map((row, i) => (
              <li key={i}>{callLogText(row)}</li>
            ))}
          </ul>
        ))}
    </section>
  );
}

function LogExport() {
  const t = useT("settings");
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const exportBundle = async () => {
    setConfirming(false);
    setBusy(true);
    try {
      const path = await saveDialog("lorvix-logs.zip", [{ name: "ZIP", extensions: ["zip"] }]);
      if (!path) return;
      toast.success(bundleText(await invokeRaw("export_logs_bundle", { path }), t));
    } catch (e) {
      toast.error(t("privacy.logsFailed", { message: plainFailure(e) }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section aria-label={t("privacy.logsTitle")}>
      <h4>{t("privacy.logsTitle")}</h4>
      <p className="lr-muted lr-small">{t("privacy.logsText")}</p>
      <button type="button" className="lr-button" disabled={busy} onClick={() => setConfirming(true)}>
        {t("privacy.logsButton")}
      </button>
      {confirming && (
        <Confirm title={t("privacy.logsConfirmTitle")} confirmLabel={t("privacy.logsExport")} onCancel={() => setConfirming(false)} onConfirm={exportBundle}>
          <p>
            {t("privacy.logsConfirmBefore")}
            <strong>{t("privacy.logsConfirmBold")}</strong>
            {t("privacy.logsConfirmAfter")}
          </p>
          <ul>
            <li>{t("privacy.logsPointDays")}</li>
            <li>{t("privacy.logsPointManifest")}</li>
            <li>{t("privacy.logsPointRepro")}</li>
            <li>{t("privacy.logsPointLocal")}</li>
          </ul>
        </Confirm>
      )}
    </section>
  );
}

export function PrivacyTab() {
  const t = useT("settings");
  const library = useLibrary();
  return (
    <section aria-label={t("tabs.privacy")} className="lr-privacy">
      <p className="lr-muted">{t("privacy.subtitle")}</p>
      <Consents />
      <Uploaded />
      {library.loaded && library.path && <CallLog libPath={library.path} />}
      <p className="lr-muted lr-small">{t("privacy.legal")}</p>
      <LogExport />
      <ContributionsSection />
    </section>
  );
}
