// The MCP settings of the open library: consent, the stdio snippet, the
// transport, and the HTTP server's address, token and bind.
import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { toast } from "../../frame/toasts";
import { useT } from "../../texts/react";
import {
  BindChoice,
  CONFIRM_WORD,
  copyText,
  EnableSwitch,
  LOCAL_BIND,
  maskToken,
  PUBLIC_BIND,
  stdioSnippet,
} from "./shared";
import "./agents.css";
import type { McpSettings, McpHttpStatus } from "../../frame/wire";
export type { McpSettings, McpHttpStatus };

// The address a client connects to: the running server's, else the one it would take.
export function mcpAddress(settings: McpSettings, status: McpHttpStatus | null): string | null {
  if (status) return `http://${status.addr}/mcp`;
  if (!settings.http_port) return null;
  return `http://${settings.http_bind || LOCAL_BIND}:${settings.http_port}/mcp`;
}

// Resolves once the page has painted what was set before it.
function nextPaint(): Promise<void> {
  return new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
}

export function McpTab({ libPath }: { libPath: string }) {
  const t = useT("settings");
  const [settings, setSettings] = useState<McpSettings | null>(null);
  const [status, setStatus] = useState<McpHttpStatus | null>(null);
  const [transport, setTransport] = useState<"stdio" | "http">("stdio");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [starting, setStarting] = useState(false);
  const current = useRef(libPath);
  current.current = libPath;

  useEffect(() => {
    let live = true;
    setSettings(null);
    setLoadError(null);
    (async () => {
      const s = await callCommand("mcp_get_settings", { libPath });
      const st = await callCommand("mcp_http_status", { libPath });
      if (!live) return;
      setSettings(s);
      setStatus(st);
      setTransport(st ? "http" : "stdio");
    })().catch((e) => live && setLoadError(errorMessage(e)));
    return () => {
      live = false;
    };
  }, [libPath]);

  // One action at a time; answers for another library are dropped.
  const run = useCallback(
    async (action: () => Promise<void>, failure: string) => {
      const mine = libPath;
      setBusy(true);
      try {
        await action();
      } catch (e) {
        if (current.current === mine) toast.error(t(failure, { message: errorMessage(e) }));
      } finally {
        setBusy(false);
      }
    },
    [libPath, t],
  );

  if (loadError) return <p className="lr-error-text">{t("mcp.loadFailed", { message: loadError })}</p>;
  if (!settings) return <p className="lr-muted">{t("mcp.loading")}</p>;

  const setEnabled = (enabled: boolean) =>
    run(
      async () => {
        const s = await callCommand("mcp_set_enabled", { libPath, enabled });
        if (current.current !== libPath) return;
        setSettings(s);
        if (!enabled) {
          setStatus(null);
          setTransport("stdio");
        }
        toast.success(t(enabled ? "mcp.enabled" : "mcp.disabled"));
      },
      enabled ? "mcp.enableFailed" : "mcp.disableFailed",
    );

  const chooseTransport = (next: "stdio" | "http") =>
    run(async () => {
      if (next === "http") {
        setTransport("http");
        setStarting(true);
        // The start runs on the shell's thread and may hold the window for a
        // while: the "starting" state is painted before it is asked for.
        await nextPaint();
        const info = await callCommand("mcp_http_start", { libPath }).finally(() => setStarting(false));
        if (current.current !== libPath) return;
        setStatus(info);
        setSettings(await callCommand("mcp_get_settings", { libPath }));
        toast.success(t("mcp.httpStarted"));
      } else {
        await callCommand("mcp_http_stop", {});
        if (current.current !== libPath) return;
        setStatus(null);
        setTransport("stdio");
        toast.success(t("mcp.stdioBack"));
      }
    }, "mcp.transportFailed").then(() =>
      // A failed start leaves the transport as the server is.
      callCommand("mcp_http_status", { libPath })
        .then((st) => {
          if (current.current !== libPath) return;
          setStatus(st);
          setTransport(st ? "http" : "stdio");
        })
        .catch(() => {}),
    );

  const refreshStatus = async () => {
    const st = await callCommand("mcp_http_status", { libPath });
    if (current.current === libPath) setStatus(st);
  };

  const regenerate = () =>
    run(async () => {
      const s = await callCommand("mcp_regenerate_http_token", { libPath });
      setSettings(s);
      await refreshStatus();
      toast.success(t("mcp.tokenRegenerated"));
    }, "mcp.regenerateFailed");

  const setBind = (bind: string) =>
    run(async () => {
      const args = bind === LOCAL_BIND ? { libPath, bind } : { libPath, bind, confirmWord: CONFIRM_WORD };
      const s = await callCommand("mcp_set_http_bind", args);
      setSettings(s);
      await refreshStatus();
      toast.success(t(bind === LOCAL_BIND ? "mcp.bindLocalDone" : "mcp.bindPublicDone"));
    }, "mcp.bindFailed");

  const token = status?.token || settings.http_token || "";
  const address = mcpAddress(settings, status);

  return (
    <section className="lr-agents">
      <p className="lr-muted">{t("developer.mcpSubtitle")}</p>
      <EnableSwitch
        label={t("mcp.enable")}
        enabled={settings.enabled}
        enabledAt={settings.enabled_at}
        busy={busy}
        consentTitle={t("mcp.consentTitle")}
        onChange={(on) => void setEnabled(on)}
        consent={
          <>
            <p>{t("mcp.consentBody")}</p>
            <p>
              <strong>{t("mcp.consentImportant")}</strong> {t("mcp.consentProvider")}
            </p>
            <ul>
              <li>{t("mcp.consentNoModify")}</li>
              <li>{t("mcp.consentCreate")}</li>
              <li>{t("mcp.consentLog")}</li>
            </ul>
          </>
        }
      />
      {settings.enabled && (
        <>
          <h4>{t("mcp.setupTitle")}</h4>
          <p className="lr-muted">{t("mcp.setupHint")}</p>
          <div className="lr-agents-snippet">
            <pre data-lr-snippet="stdio">{stdioSnippet(libPath)}</pre>
            <button type="button" className="lr-button" onClick={() => void copyText(stdioSnippet(libPath), t("mcp.copied"))}>
              {t("mcp.copy")}
            </button>
          </div>
          <fieldset className="lr-agents-group" disabled={busy}>
            <legend>{t("mcp.transport")}</legend>
            <label>
              <input type="radio" checked={transport === "stdio"} onChange={() => void chooseTransport("stdio")} /> {t("mcp.transportStdio")}
            </label>
            <label>
              <input type="radio" checked={transport === "http"} onChange={() => void chooseTransport("http")} /> {t("mcp.transportHttp")}
            </label>
          </fieldset>
          {transport === "http" && (
            <div className="lr-agents-http">
              <h4>{t("mcp.httpTitle")}</h4>
              <p>
                <code data-lr-mcp-address>{starting ? t("mcp.starting") : (address ?? t("mcp.starting"))}</code>
              </p>
              {token && (
                <div className="lr-field-row">
                  <span>{t("mcp.token")}</span>
                  <code data-lr-mcp-token>{maskToken(token)}</code>
                  <button type="button" className="lr-button" disabled={busy} onClick={() => void copyText(token, t("mcp.tokenCopied"))}>
                    {t("mcp.copy")}
                  </button>
                  <button type="button" className="lr-button" disabled={busy} onClick={() => void regenerate()}>
                    {t("mcp.regenerate")}
                  </button>
                </div>
              )}
              <BindChoice
                bind={settings.http_bind}
                disabled={busy}
                body={t("mcp.publicBody")}
                onLocal={() => void setBind(LOCAL_BIND)}
                onPublic={() => void setBind(PUBLIC_BIND)}
              />
            </div>
          )}
        </>
      )}
    </section>
  );
}
