// The REST API settings of the open library: consent and start, the base
// address and bind, and the tokens (each shown once, when created).
import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { lastSegment } from "../../frame/library";
import { toast } from "../../frame/toasts";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { BindChoice, CONFIRM_WORD, copyText, EnableSwitch, formatTime, LOCAL_BIND, PUBLIC_BIND } from "./shared";
import "./agents.css";
import type { RestSettings, TokenRow, RestStatus } from "../../frame/wire";
export type { RestSettings, TokenRow, RestStatus };

// The base address of the running server; none while it is stopped (nothing
// starts it at application start, so a configured port may not listen).
export function restBase(status: RestStatus | null): string | null {
  return status ? `http://${status.addr}/api/v1` : null;
}

export function RestTab({ libPath }: { libPath: string }) {
  const t = useT("settings");
  const [settings, setSettings] = useState<RestSettings | null>(null);
  const [tokens, setTokens] = useState<TokenRow[]>([]);
  const [status, setStatus] = useState<RestStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [name, setName] = useState("");
  const [scope, setScope] = useState<"read" | "read_write">("read");
  const [created, setCreated] = useState<string | null>(null);
  const current = useRef(libPath);
  current.current = libPath;

  const load = useCallback(async () => {
    const s = await callCommand("http_api_get_settings", { libPath });
    let list: TokenRow[] = [];
    let running: RestStatus | null = null;
    if (s.enabled) {
      [list, running] = await Promise.all([
        callCommand("http_api_list_tokens", { libPath }),
        callCommand("http_api_status", {}),
      ]);
    }
    if (current.current !== libPath) return;
    setSettings(s);
    setTokens(list);
    setStatus(running);
  }, [libPath]);

  useEffect(() => {
    setSettings(null);
    setLoadError(null);
    load().catch((e) => setLoadError(errorMessage(e)));
  }, [load]);

  const run = async (action: () => Promise<void>, failure: string) => {
    setBusy(true);
    try {
      await action();
    } catch (e) {
      if (current.current === libPath) toast.error(t(failure, { message: errorMessage(e) }));
    } finally {
      setBusy(false);
    }
  };

  if (loadError) return <p className="lr-error-text">{t("restApi.loadFailed", { message: loadError })}</p>;
  if (!settings) return <p className="lr-muted">{t("mcp.loading")}</p>;

  const enable = async () => {
    setBusy(true);
    try {
      await callCommand("http_api_set_enabled", { libPath, enabled: true });
      await callCommand("http_api_start", { libPath });
      toast.success(t("restApi.enabled"));
    } catch (e) {
      toast.error(t("restApi.enableFailed", { message: errorMessage(e) }));
      // A server that did not start leaves the setting off.
      await callCommand("http_api_set_enabled", { libPath, enabled: false }).catch(() => {});
    } finally {
      await load().catch((e) => setLoadError(errorMessage(e)));
      setBusy(false);
    }
  };

  const start = () =>
    run(async () => {
      setStatus(await callCommand("http_api_start", { libPath }));
      toast.success(t("restApi.started"));
    }, "restApi.startFailed");

  const disable = () =>
    run(async () => {
      await callCommand("http_api_set_enabled", { libPath, enabled: false });
      toast.success(t("restApi.disabled"));
      await load();
    }, "restApi.disableFailed");

  const setBind = (bind: string) =>
    run(async () => {
      const args = bind === LOCAL_BIND ? { libPath, bind } : { libPath, bind, confirmWord: CONFIRM_WORD };
      setSettings(await callCommand("http_api_set_bind", args));
      toast.success(t(bind === LOCAL_BIND ? "mcp.bindLocalDone" : "mcp.bindPublicDone"));
    }, "mcp.bindFailed");

  const revoke = (id: number) =>
    run(async () => {
      await callCommand("http_api_revoke_token", { libPath, id });
      toast.success(t("restApi.revoked"));
      setTokens(await callCommand("http_api_list_tokens", { libPath }));
    }, "restApi.revokeFailed");

  const create = () =>
    run(async () => {
      const reply = await callCommand("http_api_create_token", { libPath, name: name.trim(), scope });
      setCreated(reply.token);
      setName("");
      setTokens(await callCommand("http_api_list_tokens", { libPath }));
    }, "restApi.createFailed");

  const base = restBase(status);
  const libName = lastSegment(libPath);
  return (
    <section className="lr-agents">
      <p className="lr-muted">{t("developer.restSubtitle")}</p>
      <EnableSwitch
        label={t("restApi.enable")}
        enabled={settings.enabled}
        enabledAt={settings.enabled_at}
        busy={busy}
        consentTitle={t("restApi.consentTitle")}
        onChange={(on) => void (on ? enable() : disable())}
        consent={
          <>
            <p>{t("restApi.consentBody")}</p>
            <ul>
              <li>{t("restApi.consentNoModify")}</li>
              <li>{t("restApi.consentCreate")}</li>
              <li>{t("restApi.consentLog")}</li>
            </ul>
          </>
        }
      />
      {settings.enabled && (
        <>
          {base ? (
            <p>
              <code data-lr-rest-base>{base}</code>
            </p>
          ) : (
            <p className="lr-field-row">
              <span className="lr-status-amber">{t("restApi.stopped")}</span>
              <button type="button" className="lr-button" disabled={busy} onClick={() => void start()}>
                {t("restApi.start")}
              </button>
            </p>
          )}
          <p className="lr-muted lr-small">{t("restApi.libName", { name: libName })}</p>
          <BindChoice
            bind={settings.bind}
            disabled={busy}
            body={t("restApi.publicBody")}
            onLocal={() => void setBind(LOCAL_BIND)}
            onPublic={() => void setBind(PUBLIC_BIND)}
          />
          <h4>{t("restApi.tokens")}</h4>
          <table className="lr-agents-tokens">
            <thead>
              <tr>
                <th>{t("restApi.name")}</th>
                <th>{t("restApi.scope")}</th>
                <th>{t("restApi.createdAt")}</th>
                <th>{t("restApi.lastUsed")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {tokens.map((row) => (
                <tr key={row.id} data-token-id={row.id}>
                  <td>{row.name}</td>
                  <td>{row.scope}</td>
                  <td>{formatTime(row.createdAt)}</td>
                  <td>{row.lastUsedAt ? formatTime(row.lastUsedAt) : t("restApi.never")}</td>
                  <td>
                    {row.revokedAt ? (
                      <span className="lr-muted">{t("restApi.revokedMark")}</span>
                    ) : (
                      <button type="button" className="lr-button" disabled={busy} onClick={() => void revoke(row.id)}>
                        {t("restApi.revoke")}
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          <div className="lr-field-row">
            <input
              aria-label={t("restApi.tokenName")}
              placeholder={t("restApi.tokenNamePlaceholder")}
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
            <select aria-label={t("restApi.scope")} value={scope} onChange={(e) => setScope(e.target.value as "read" | "read_write")}>
              <option value="read">read</option>
              <option value="read_write">read_write</option>
            </select>
            <button type="button" className="lr-button" disabled={busy || name.trim() === ""} onClick={() => void create()}>
              {t("restApi.create")}
            </button>
          </div>
        </>
      )}
      {created && (
        <Dialog title={t("restApi.create")} onClose={() => setCreated(null)} locked width={480}>
          <p>{t("restApi.copyNow")}</p>
          <p className="lr-muted lr-small">{t("restApi.libName", { name: libName })}</p>
          <pre className="lr-agents-created" data-lr-created-token>
            {created}
          </pre>
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" onClick={() => void copyText(created, t("mcp.tokenCopied"))}>
              {t("mcp.copy")}
            </button>
            <button type="button" className="lr-button lr-button-primary" onClick={() => setCreated(null)}>
              {t("restApi.copiedClose")}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
