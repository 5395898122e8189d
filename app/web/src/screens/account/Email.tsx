// E-mail reminders: the service key and the sender address, kept by the
// backend in the keychain, and a test mail once both are there.
import { useCallback, useEffect, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { toast } from "../../frame/toasts";
import { useBusyRun } from "../../frame/useBusyRun";
import type { EmailStatus } from "../../frame/wire";
import { useT } from "../../texts/react";
import { cutText, validAddress, validApiKey } from "./model";
import "./account.css";

type Load = { kind: "loading" } | { kind: "failed" } | { kind: "ready"; status: EmailStatus };

export function EmailSection() {
  const t = useT("settings");
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [key, setKey] = useState("");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const { busy, run } = useBusyRun();

  const reload = useCallback(async () => {
    try {
      const status = await callCommand("email_get_status");
      setLoad({ kind: "ready", status });
    } catch {
      setLoad({ kind: "failed" });
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  const operate = (job: () => Promise<unknown>, done: string, failure = "email.failed") =>
    run(async () => {
      try {
        await job();
        toast.success(t(done));
      } catch (e) {
        toast.error(t(failure) + ": " + cutText(errorMessage(e)));
      }
      await reload();
    });

  const saveKey = () => {
    if (!validApiKey(key)) return void toast.error(t("email.keyInvalid"));
    void operate(async () => {
      await callCommand("email_set_api_key", { key: key.trim() });
      setKey("");
    }, "email.keySaved");
  };
  const saveFrom = () => {
    if (!validAddress(from)) return void toast.error(t("email.addressInvalid"));
    void operate(() => callCommand("email_set_from_email", { email: from.trim() }), "email.fromSaved");
  };
  const sendTest = () => {
    if (!validAddress(to)) return void toast.error(t("email.addressInvalid"));
    void operate(() => callCommand("email_send_test", { to: to.trim() }), "email.testSent", "email.testFailed");
  };

  const status = load.kind === "ready" ? load.status : null;
  const mark = (present: boolean | undefined) =>
    present === undefined ? t("email.unknown") : present ? t("email.configured") : t("email.notConfigured");
  return (
    <section className="lr-account-section" aria-label={t("email.title")}>
      <h4>{t("email.title")}</h4>
      <p className="lr-muted lr-small">{t("email.description")}</p>
      {load.kind === "failed" ? (
        <div className="lr-account-row">
          <span>{t("email.loadFailed")}</span>
          <button type="button" className="lr-button" onClick={() => void reload()}>
            {t("email.retry")}
          </button>
        </div>
      ) : (
        <p data-lr-email="status">
          {t("email.apiKey")}
          {mark(status?.hasApiKey)} · {t("email.fromEmail")}
          {mark(status?.hasFromEmail)}
        </p>
      )}
      <div className="lr-account-row">
        <input
          type="password"
          aria-label="API key"
          placeholder={t("email.keyPlaceholder")}
          value={key}
          autoComplete="off"
          onChange={(e) => setKey(e.target.value)}
        />
        <button type="button" className="lr-button" disabled={busy} onClick={saveKey} data-lr-email="save-key">
          {t("email.save")}
        </button>
        <button
          type="button"
          className="lr-button"
          disabled={busy}
          data-lr-email="clear-key"
          onClick={() => void operate(() => callCommand("email_clear_api_key"), "email.keyCleared")}
        >
          {t("email.clear")}
        </button>
      </div>
      <div className="lr-account-row">
        <input
          type="email"
          aria-label={t("email.fromEmail")}
          placeholder={t("email.fromPlaceholder")}
          value={from}
          onChange={(e) => setFrom(e.target.value)}
        />
        <button type="button" className="lr-button" disabled={busy} onClick={saveFrom} data-lr-email="save-from">
          {t("email.save")}
        </button>
        <button
          type="button"
          className="lr-button"
          disabled={busy}
          data-lr-email="clear-from"
          onClick={() => void operate(() => callCommand("email_clear_from_email"), "email.fromCleared")}
        >
          {t("email.clear")}
        </button>
      </div>
      <div className="lr-account-row">
        <span aria-hidden>{t("email.testTo")}</span>
        <input
          type="email"
          aria-label={t("email.testTo")}
          placeholder={t("email.testPlaceholder")}
          value={to}
          onChange={(e) => setTo(e.target.value)}
        />
        <button type="button" className="lr-button" disabled={busy || status?.configured !== true} onClick={sendTest}>
          {t("email.sendTest")}
        </button>
      </div>
      {status?.configured !== true && <p className="lr-muted lr-small">{t("email.testHint")}</p>}
    </section>
  );
}
