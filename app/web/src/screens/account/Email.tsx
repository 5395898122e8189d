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

// One value the backend keeps in the keychain: its field, save and clear.
function StoredField(p: {
  type: "password" | "email";
  label: string;
  placeholder: string;
  value: string;
  onChange: (v: string) => void;
  busy: boolean;
  name: string;
  onSave: () => void;
  onClear: () => void;
}) {
  const t = useT("settings");
  return (
    <div className="lr-account-row">
      <input
        type={p.type}
        aria-label={p.label}
        placeholder={p.placeholder}
        value={p.value}
        autoComplete="off"
        onChange={(e) => p.onChange(e.target.value)}
      />
      <button type="button" className="lr-button" disabled={p.busy} onClick={p.onSave} data-lr-email={`save-${p.name}`}>
        {t("email.save")}
      </button>
      <button type="button" className="lr-button" disabled={p.busy} onClick={p.onClear} data-lr-email={`clear-${p.name}`}>
        {t("email.clear")}
      </button>
    </div>
  );
}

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
      <StoredField
        type="password"
        label="API key"
        placeholder={t("email.keyPlaceholder")}
        value={key}
        onChange={setKey}
        busy={busy}
        name="key"
        onSave={saveKey}
        onClear={() => void operate(() => callCommand("email_clear_api_key"), "email.keyCleared")}
      />
      <StoredField
        type="email"
        label={t("email.fromEmail")}
        placeholder={t("email.fromPlaceholder")}
        value={from}
        onChange={setFrom}
        busy={busy}
        name="from"
        onSave={saveFrom}
        onClear={() => void operate(() => callCommand("email_clear_from_email"), "email.fromCleared")}
      />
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
