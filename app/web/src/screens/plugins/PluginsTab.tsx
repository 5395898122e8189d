// The plugin tab of the settings dialog: the built-in set and the installed
// plugins, installation after the user confirmed the permissions, the
// switch, uninstalling, and a plugin's panel in a sandboxed frame that talks
// to its own plugin only, through a private message channel.
import { useCallback, useEffect, useRef, useState } from "react";
import "./plugins.css";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { pickDirectory } from "../../frame/shell";
import { toast } from "../../frame/toasts";
import { useBusyRun } from "../../frame/useBusyRun";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { NoLibrary } from "../library/NoLibrary";
import {
  HIGH_RISK,
  PERMISSION_MEANING,
  builtinAction,
  panelAddressValid,
  sessionNonce,
  startRelay,
  type BuiltinPlugin,
  type InstalledPlugin,
  type ManifestPreview,
} from "./model";

type Translate = ReturnType<typeof useT>;

interface Confirmation {
  id: string;
  name: string;
  permissions: string[];
  source: string;
  install: () => Promise<unknown>;
}

export function PluginsTab() {
  const t = useT("settings");
  const library = useLibrary();
  const libPath = library.path && library.loaded ? library.path : null;
  const [builtins, setBuiltins] = useState<BuiltinPlugin[] | null>(null);
  const [installed, setInstalled] = useState<InstalledPlugin[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<Confirmation | null>(null);
  const [removing, setRemoving] = useState<InstalledPlugin | null>(null);
  const [panel, setPanel] = useState<string | null>(null);
  const { busy, run } = useBusyRun();
  const seq = useRef(0);

  const load = useCallback(async () => {
    const mine = ++seq.current;
    const offered = await callCommand("plugin_list_builtin").catch(() => []);
    if (mine !== seq.current) return;
    setBuiltins(offered);
    if (!libPath) return;
    try {
      const list = await callCommand("plugin_list", { libPath });
      if (mine !== seq.current) return;
      setInstalled(list);
      setFailure(null);
    } catch (e) {
      if (mine === seq.current) setFailure(t("plugins.loadFailed", { message: errorMessage(e) }));
    }
  }, [libPath, t]);
  useEffect(() => {
    void load();
  }, [load]);

  const confirmBuiltin = (p: BuiltinPlugin) =>
    setConfirming({
      id: p.id,
      name: p.name,
      permissions: p.permissions,
      source: t("plugins.sourceBuiltin"),
      install: () => callCommand("plugin_install_builtin", { id: p.id, authorizedPermissions: p.permissions }),
    });

  const fromFolder = () =>
    run(async () => {
      let sourceDir: string | null;
      let preview: ManifestPreview;
      try {
        sourceDir = await pickDirectory(t("plugins.pickFolderTitle"));
        if (!sourceDir) return;
        preview = await callCommand("plugin_preview_manifest", { sourceDir });
      } catch (e) {
        toast.error(t("plugins.pickFailed", { message: errorMessage(e) }));
        return;
      }
      const dir = sourceDir;
      setConfirming({
        id: preview.id,
        name: preview.name,
        permissions: preview.permissions,
        source: t("plugins.sourcePath", { path: dir }),
        install: () => callCommand("plugin_install_from_dir", { sourceDir: dir, authorizedPermissions: preview.permissions }),
      });
    });

  const install = () =>
    run(async () => {
      if (!confirming) return;
      try {
        await confirming.install();
        setConfirming(null);
      } catch (e) {
        toast.error(t("plugins.installFailed", { message: errorMessage(e) }));
      }
      await load();
    });

  const toggle = (p: InstalledPlugin, enabled: boolean) =>
    run(async () => {
      try {
        await callCommand(enabled ? "plugin_enable" : "plugin_disable", { pluginId: p.id });
        if (!enabled && panel === p.id) setPanel(null);
      } catch (e) {
        toast.error(t("plugins.toggleFailed", { message: errorMessage(e) }));
      }
      await load();
    });

  const uninstall = () =>
    run(async () => {
      if (!removing) return;
      try {
        await callCommand("plugin_uninstall", { pluginId: removing.id });
        if (panel === removing.id) setPanel(null);
        setRemoving(null);
      } catch (e) {
        toast.error(t("plugins.uninstallFailed", { message: errorMessage(e) }));
      }
      await load();
    });

  return (
    <section className="lr-plugins">
      <p className="lr-muted">{t("plugins.subtitle")}</p>

      <section className="lr-plugins-group" aria-label={t("plugins.builtinTitle")}>
        <h4>{t("plugins.builtinTitle")}</h4>
        {builtins === null ? (
          <p className="lr-muted">{t("plugins.loading")}</p>
        ) : builtins.length === 0 ? (
          <p className="lr-muted">{t("plugins.builtinEmpty")}</p>
        ) : (
          builtins.map((p) => {
            const action = builtinAction(p);
            return (
              <div key={p.id} className="lr-plugin-row" data-plugin={p.id}>
                <div className="lr-plugin-text">
                  <div className="lr-plugin-head">
                    <strong>{p.name}</strong>
                    <span className="lr-muted">{byline(t, p)}</span>
                  </div>
                  <Description text={p.description} />
                </div>
                <button
                  type="button"
                  className={action === "installed" ? "lr-button" : "lr-button lr-button-primary"}
                  disabled={busy || action === "installed"}
                  onClick={() => confirmBuiltin(p)}
                >
                  {t(action === "installed" ? "plugins.installedButton" : "plugins." + action)}
                </button>
              </div>
            );
          })
        )}
      </section>

      <section className="lr-plugins-group" aria-label={t("plugins.installedTitle")}>
        <div className="lr-plugin-head">
          <h4>{t("plugins.installedTitle")}</h4>
          {libPath && (
            <button type="button" className="lr-button" disabled={busy} onClick={() => void fromFolder()}>
              {t("plugins.fromFolder")}
            </button>
          )}
        </div>
        {!libPath ? (
          <NoLibrary feature={t("plugins.installedFeature")} />
        ) : failure ? (
          <p role="alert" className="lr-plugin-alert">
            {failure}
          </p>
        ) : installed === null ? (
          <p className="lr-muted">{t("plugins.loading")}</p>
        ) : (
          installed.map((p) => (
            <div key={p.id} className="lr-plugin-row lr-plugin-installed" data-plugin={p.id}>
              <div className="lr-plugin-head">
                <strong>{p.name}</strong>
                <span className="lr-muted">{byline(t, p)}</span>
              </div>
              <Description text={p.description} />
              <div className="lr-plugin-perms">
                {t("plugins.authorized")}：
                {p.authorizedPermissions.map((perm) => (
                  <span key={perm} className="lr-plugin-chip" data-perm={perm}>
                    <Permission perm={perm} />
                  </span>
                ))}
              </div>
              {p.broken && (
                <p role="alert" className="lr-plugin-alert">
                  {p.broken}
                </p>
              )}
              <div className="lr-plugin-actions">
                <label className="lr-plugin-switch">
                  <input
                    type="checkbox"
                    role="switch"
                    aria-label={p.name}
                    checked={p.enabled}
                    disabled={busy}
                    onChange={(e) => void toggle(p, e.target.checked)}
                  />
                  {t(p.enabled ? "plugins.on" : "plugins.off")}
                </label>
                {p.enabled && !p.broken && p.hasPanel && (
                  <button
                    type="button"
                    className="lr-button"
                    aria-pressed={panel === p.id}
                    onClick={() => setPanel(panel === p.id ? null : p.id)}
                  >
                    {t("plugins.openPanel")}
                  </button>
                )}
                <button type="button" className="lr-button" disabled={busy} onClick={() => setRemoving(p)}>
                  {t("plugins.uninstall")}
                </button>
              </div>
              {panel === p.id && <PluginPanel pluginId={p.id} libPath={libPath} onClose={() => setPanel(null)} />}
            </div>
          ))
        )}
      </section>

      {confirming && (
        <Dialog
          title={t("plugins.permissionTitle", { name: confirming.name })}
          description={t("plugins.permissionDescription")}
          locked={busy}
          onClose={() => setConfirming(null)}
        >
          <p>
            {t("plugins.id")}：<code>{confirming.id}</code>
          </p>
          <ul className="lr-plugin-permission-list">
            {confirming.permissions.map((perm) => (
              <li key={perm}>
                <Permission perm={perm} />
                {HIGH_RISK[perm] && <span className="lr-plugin-risk">{t("plugins.risk." + HIGH_RISK[perm])}</span>}
              </li>
            ))}
          </ul>
          <p className="lr-muted">{confirming.source}</p>
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" disabled={busy} onClick={() => setConfirming(null)}>
              {t("plugins.cancel")}
            </button>
            <button type="button" className="lr-button lr-button-primary" disabled={busy} onClick={() => void install()}>
              {t("plugins.agree")}
            </button>
          </div>
        </Dialog>
      )}

      {removing && (
        <Dialog
          title={t("plugins.uninstallTitle", { name: removing.name })}
          description={t("plugins.uninstallBody")}
          locked={busy}
          onClose={() => setRemoving(null)}
        >
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" disabled={busy} onClick={() => setRemoving(null)}>
              {t("plugins.cancel")}
            </button>
            <button type="button" className="lr-button lr-button-danger" disabled={busy} onClick={() => void uninstall()}>
              {t("plugins.uninstall")}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}

// What the manifest says the plugin does; nothing when it says nothing.
function Description({ text }: { text: string }) {
  return text.trim() === "" ? null : <p className="lr-plugin-description">{text}</p>;
}

function byline(t: Translate, p: { version: string; author: string }): string {
  return `${t("plugins.version")} ${p.version} · ${t("plugins.author")} ${p.author}`;
}

// The panel page in a frame that may run scripts and nothing else. Each load
// gets a fresh nonce and channel; the previous channel closes with it.
function PluginPanel({ pluginId, libPath, onClose }: { pluginId: string; libPath: string; onClose: () => void }) {
  const t = useT("settings");
  const [address, setAddress] = useState<string | null>(null);
  const [invalid, setInvalid] = useState(false);
  const closeRelay = useRef<(() => void) | null>(null);
  // The row passes a fresh callback at every render; the address is asked once per plugin.
  const latest = useRef({ onClose, t });
  latest.current = { onClose, t };

  useEffect(() => {
    let live = true;
    callCommand("plugin_panel_entry_path", { pluginId }).then(
      (a) => {
        if (!live) return;
        if (typeof a === "string" && panelAddressValid(a, pluginId)) setAddress(a);
        else setInvalid(true);
      },
      (e) => {
        if (!live) return;
        toast.error(latest.current.t("plugins.panelFailed", { message: errorMessage(e) }));
        latest.current.onClose();
      },
    );
    return () => {
      live = false;
      closeRelay.current?.();
      closeRelay.current = null;
    };
  }, [pluginId]);

  if (invalid)
    return (
      <p role="alert" className="lr-plugin-alert">
        {t("plugins.panelInvalid")}
      </p>
    );
  if (!address) return null;
  return (
    <iframe
      className="lr-plugin-frame"
      title={"plugin-panel-" + pluginId}
      sandbox="allow-scripts"
      src={address}
      onLoad={(e) => {
        closeRelay.current?.();
        const target = e.currentTarget.contentWindow;
        if (!target) return;
        const nonce = sessionNonce();
        const channel = new MessageChannel();
        closeRelay.current = startRelay({ port: channel.port1, nonce, pluginId, libPath, invoke: callCommand });
        // The sandboxed page has no origin of its own to address; the nonce and
        // the transferred port are what tie the channel to it.
        target.postMessage({ type: "init", sessionNonce: nonce }, "*", [channel.port2]);
      }}
    />
  );
}

// A permission in words, its name beside them for those who know it.
function Permission({ perm }: { perm: string }) {
  const t = useT("settings");
  const meaning = PERMISSION_MEANING[perm];
  return meaning ? (
    <>
      {t("plugins.meaning." + meaning)} <code className="lr-muted">{perm}</code>
    </>
  ) : (
    <code>{perm}</code>
  );
}
