// After an unexpected exit: asks once whether to send the pending report.
import { useEffect, useRef, useState } from "react";
import { invokeRaw } from "../../frame/invoke";
import type { CrashConsentState } from "../../frame/wire";
import { useT } from "../../texts/react";
import { plainFailure } from "./model";

type Phase = { kind: "ask" } | { kind: "sending" } | { kind: "failed"; error: string } | { kind: "sent"; consentLost: boolean };

export function CrashDialog() {
  const t = useT("settings");
  const [pending, setPending] = useState<CrashConsentState | null>(null);
  const [phase, setPhase] = useState<Phase>({ kind: "ask" });
  // Consent is stored on the first try only; a failed store is kept for the note.
  const consent = useRef<"untried" | "stored" | "failed">("untried");
  useEffect(() => {
    let live = true;
    invokeRaw("crash_consent_state")
      // A build without the report service has nowhere to send it: no question then.
      .then((s) => live && s.hasPendingCrash && !s.consentSet && s.serviceConfigured !== false && setPending(s))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  if (!pending) return null;
  const close = () => setPending(null);
  const send = async () => {
    setPhase({ kind: "sending" });
    if (consent.current === "untried") {
      try {
        await invokeRaw("crash_set_consent", { consented: true });
        consent.current = "stored";
      } catch {
        consent.current = "failed";
      }
    }
    try {
      const sent = await invokeRaw("crash_send_pending");
      if (sent === false) throw new Error(t("privacy.unknownReason"));
      setPhase({ kind: "sent", consentLost: consent.current === "failed" });
    } catch (e) {
      setPhase({ kind: "failed", error: plainFailure(e) });
    }
  };
  const never = () => {
    invokeRaw("crash_set_consent", { consented: false }).catch(() => {});
    close();
  };
  return (
    <div className="lr-modal-backdrop">
      <div role="dialog" aria-modal="true" aria-label={t("privacy.crashLabel")} className="lr-modal lr-crash-dialog">
        <h2>{t("privacy.crashDialogTitle")}</h2>
        {phase.kind === "sent" ? (
          <>
            <p role="status">{t("privacy.crashSent")}</p>
            {phase.consentLost && <p className="lr-muted">{t("privacy.crashConsentNotSaved")}</p>}
            <div className="lr-modal-actions">
              <button type="button" className="lr-button lr-button-primary" onClick={close}>
                {t("privacy.crashDone")}
              </button>
            </div>
          </>
        ) : (
          <>
            <p>{t("privacy.crashAsk")}</p>
            <p className="lr-muted">{t("privacy.crashContents")}</p>
            {pending.pendingCrash?.message && <pre className="lr-crash-message">{pending.pendingCrash.message}</pre>}
            {phase.kind === "failed" && (
              <p role="alert" className="lr-error-text">
                {t("privacy.crashSendFailed", { error: phase.error })}
              </p>
            )}
            <div className="lr-modal-actions">
              {phase.kind === "failed" ? (
                <>
                  <button type="button" className="lr-button lr-button-primary" onClick={send}>
                    {t("privacy.crashRetry")}
                  </button>
                  <button type="button" className="lr-button" onClick={close}>
                    {t("privacy.crashCloseOnce")}
                  </button>
                </>
              ) : (
                <>
                  <button type="button" className="lr-button lr-button-primary" disabled={phase.kind === "sending"} onClick={send}>
                    {t(phase.kind === "sending" ? "privacy.crashSending" : "privacy.crashSend")}
                  </button>
                  <button type="button" className="lr-button" disabled={phase.kind === "sending"} onClick={close}>
                    {t("privacy.crashDecline")}
                  </button>
                  <button type="button" className="lr-button" disabled={phase.kind === "sending"} onClick={never}>
                    {t("privacy.crashNever")}
                  </button>
                </>
              )}
            </div>
          </>
        )}
      </div>
    </div>
  );
}
