// The dialog's own tabs: appearance, notifications, developer, the
// developer-mode switch of the advanced tab, and about.
import { useEffect, useRef, useState } from "react";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { setDevMode, useDevMode } from "../../frame/devMode";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { useLocale } from "../../frame/locale";
import { NOTIFICATIONS, useSetting, type LocalePreference } from "../../frame/settings";
import { isMac } from "../../frame/shortcuts";
import { notificationPermission } from "../../frame/shell";
import { useTheme } from "../../frame/theme";
import { flagged, useUpdater } from "../../frame/updater";
import { useT } from "../../texts/react";
import { McpTab } from "../agents/McpTab";
import { RestTab } from "../agents/RestTab";
import { NoLibrary } from "../library/NoLibrary";
import { EmailSlot, WechatSlot } from "./Slots";
import { IDE_AGENTS, IDE_NAMES, ideSnippet, idePath, readEngine, updateBusy, updateLabel, type Engine, type IdeAgent } from "./model";

export function AppearanceTab() {
  const t = useT("settings");
  const { theme, toggle } = useTheme();
  const { preference, setPreference } = useLocale();
  const [engine, setEngine] = useState<Engine | null>(null);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    callCommand("render_settings_get")
      .then((r) => live && setEngine(readEngine(r)))
      .catch(() => live && setEngine("typst"));
    return () => {
      live = false;
    };
  }, []);
  const choose = async (next: Engine) => {
    const before = engine;
    setEngine(next);
    setSaving(true);
    setFailure(null);
    try {
      setEngine(readEngine(await callCommand("render_settings_set", { engine: next })));
    } catch (e) {
      setEngine(before);
      setFailure(t("appearance.engineFailed", { message: errorMessage(e) }));
    } finally {
      setSaving(false);
    }
  };
  const dark = theme === "dark";
  return (
    <section aria-label={t("tabs.appearance")}>
      <p className="lr-muted">{t("appearance.subtitle")}</p>
      <div className="lr-settings-row">
        <div>
          <h4>{t("appearance.theme")}</h4>
          <p className="lr-muted lr-small">{t("appearance.current", { mode: t(dark ? "appearance.dark" : "appearance.light") })}</p>
        </div>
        <button type="button" className="lr-button" onClick={toggle}>
          <span aria-hidden="true">{dark ? "☾ " : "☀ "}</span>
          {t(dark ? "appearance.dark" : "appearance.light")}
        </button>
      </div>
      <div className="lr-settings-row">
        <label htmlFor="lr-settings-language">
          <h4>{t("appearance.language")}</h4>
        </label>
        <select
          id="lr-settings-language"
          value={preference}
          onChange={(e) => setPreference(e.target.value as LocalePreference)}
        >
          <option value="system">{t("appearance.system")}</option>
          <option value="zh-CN">{t("appearance.zh")}</option>
          <option value="en">{t("appearance.en")}</option>
        </select>
      </div>
      <fieldset className="lr-settings-engine" disabled={engine === null || saving}>
        <legend>{t("appearance.engine")}</legend>
        <p className="lr-muted lr-small">{t("appearance.engineHint")}</p>
        {(["typst", "xelatex"] as const).map((e) => (
          <label key={e} className="lr-settings-choice">
            <input type="radio" name="lr-engine" checked={engine === e} onChange={() => void choose(e)} />
            <strong>{e === "typst" ? "Typst" : "XeLaTeX"}</strong>
            <span className="lr-muted lr-small">{t(e === "typst" ? "appearance.typstHint" : "appearance.xelatexHint")}</span>
          </label>
        ))}
        <p role="status" className={failure ? "lr-error-text" : "lr-muted lr-small"}>
          {saving ? t("appearance.switching") : failure}
        </p>
      </fieldset>
    </section>
  );
}

const SCENES = [
  ["import", "notifications.sceneImport"],
  ["ai", "notifications.sceneAi"],
  ["updates", "notifications.sceneUpdates"],
] as const;

export function NotificationsTab() {
  const t = useT("settings");
  const [settings, setSettings] = useSetting(NOTIFICATIONS);
  const [asking, setAsking] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const toggle = async (on: boolean) => {
    setMessage(null);
    if (!on) return setSettings((s) => ({ ...s, enabled: false }));
    setAsking(true);
    try {
      if (await notificationPermission()) setSettings((s) => ({ ...s, enabled: true }));
      else setMessage(t("notifications.denied"));
    } catch {
      setMessage(t("notifications.requestFailed"));
    } finally {
      setAsking(false);
    }
  };
  return (
    <section aria-label={t("notifications.tab")}>
      <h4>{t("notifications.title")}</h4>
      <p className="lr-muted">{t("notifications.subtitle")}</p>
      <label className="lr-settings-check">
        <input type="checkbox" checked={settings.enabled} disabled={asking} onChange={(e) => void toggle(e.target.checked)} />
        {t("notifications.enable")}
        <span className="lr-muted lr-small">{t("notifications.enableHint")}</span>
      </label>
      {message && (
        <p role="alert" className="lr-error-text">
          {message}
        </p>
      )}
      <div className="lr-settings-scenes">
        {SCENES.map(([scene, label]) => (
          <label key={scene} className="lr-settings-check">
            <input
              type="checkbox"
              checked={settings.scenes[scene]}
              disabled={!settings.enabled}
              onChange={(e) => {
                const on = e.target.checked;
                setSettings((s) => ({ ...s, scenes: { ...s.scenes, [scene]: on } }));
              }}
            />
            {t(label)}
          </label>
        ))}
      </div>
      <WechatSlot />
      <EmailSlot />
    </section>
  );
}

type DevSection = "cli" | "mcp" | "rest" | "ide";

export function DeveloperTab() {
  const t = useT("settings");
  const tl = useT("library");
  const library = useLibrary();
  const [section, setSection] = useState<DevSection>("cli");
  if (!library.path || !library.loaded) return <NoLibrary feature={tl("maintenance.mcpFeature")} />;
  const names: Record<DevSection, string> = {
    cli: t("devTab.cli"),
    mcp: t("developer.mcpTab"),
    rest: t("developer.restTab"),
    ide: t("devTab.ide"),
  };
  return (
    <section aria-label={t("tabs.developer")}>
      <p className="lr-muted">{t("devTab.subtitle")}</p>
      <div role="tablist" aria-label={t("devTab.sections")} className="lr-tabs">
        {(["cli", "mcp", "rest", "ide"] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={section === k} onClick={() => setSection(k)}>
            {names[k]}
          </button>
        ))}
      </div>
      {section === "cli" ? (
        <CliSection />
      ) : section === "mcp" ? (
        <McpTab libPath={library.path} />
      ) : section === "rest" ? (
        <RestTab libPath={library.path} />
      ) : (
        <IdeSection libPath={library.path} />
      )}
    </section>
  );
}

function CliSection() {
  const t = useT("settings");
  return (
    <div>
      <p>{t("devTab.cliIntro")}</p>
      <pre className="lr-settings-code">lorvix install</pre>
      <p>
        {t("devTab.cliAfter")}
        <code>lorvix lint</code>
        {t("devTab.cliSep")}
        <code>lorvix search</code>
        {t("devTab.cliSep")}
        <code>lorvix serve --mcp</code>
        {t("devTab.cliMore")}
      </p>
    </div>
  );
}

const COPIED_FOR_MS = 2000;

function IdeSection({ libPath }: { libPath: string }) {
  const t = useT("settings");
  const [agent, setAgent] = useState<IdeAgent>("claude");
  const [copied, setCopied] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const snippet = ideSnippet(agent, libPath);
  const copy = async () => {
    setFailure(null);
    const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    if (!clipboard?.writeText) return setFailure(t("mcp.clipboardMissing"));
    try {
      await clipboard.writeText(snippet);
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_FOR_MS);
    } catch (e) {
      setFailure(t("mcp.copyFailed", { message: errorMessage(e) }));
    }
  };
  return (
    <div>
      <h4>{t("devTab.ideTitle")}</h4>
      <p className="lr-muted">{t("devTab.ideIntro")}</p>
      <div className="lr-field-row" role="group" aria-label={t("devTab.ideTitle")}>
        {IDE_AGENTS.map((a) => (
          <button
            key={a}
            type="button"
            className="lr-button"
            aria-pressed={agent === a}
            onClick={() => {
              setAgent(a);
              setCopied(false);
            }}
          >
            {IDE_NAMES[a]}
          </button>
        ))}
      </div>
      <div className="lr-settings-row">
        <code data-lr-ide-path>{idePath(agent, isMac())}</code>
        <button type="button" className="lr-button" onClick={() => void copy()}>
          {copied ? t("devTab.copied") : t("devTab.copy")}
        </button>
      </div>
      {failure && (
        <p role="alert" className="lr-error-text">
          {failure}
        </p>
      )}
      <pre className="lr-settings-code" data-lr-snippet={agent}>
        {snippet}
      </pre>
      <p className="lr-muted lr-small">
        {t("devTab.stdioBefore")}
        <code>lorvix install</code>
        {t("devTab.stdioAfter")}
      </p>
    </div>
  );
}

export function DevModeSwitch() {
  const t = useT("settings");
  const devMode = useDevMode();
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const change = async (on: boolean) => {
    setSaving(true);
    setFailure(null);
    try {
      await setDevMode(on);
    } catch (e) {
      setFailure(t("advanced.devModeFailed", { message: errorMessage(e) }));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="lr-settings-devmode">
      <label className="lr-settings-check">
        <input
          type="checkbox"
          role="switch"
          checked={devMode.enabled}
          disabled={!devMode.loaded || saving}
          onChange={(e) => void change(e.target.checked)}
        />
        {t("advanced.devMode")}
      </label>
      <p className="lr-muted lr-small">{t("advanced.devModeHint")}</p>
      {failure && (
        <p role="alert" className="lr-error-text">
          {failure}
        </p>
      )}
    </div>
  );
}

export function AboutTab() {
  const t = useT("settings");
  const { state, smartClick, appVersion } = useUpdater();
  const version = !isDesktop ? t("about.devBuild") : appVersion ? t("about.version", { version: appVersion }) : t("about.versionUnknown");
  const label = updateLabel(state);
  return (
    <section aria-label={t("about.title")} className="lr-settings-about">
      <img src="/icon.svg" alt="" width={64} height={64} />
      <h3>Lorvix</h3>
      <p>
        <span data-lr-version>{version}</span> · {t("about.edition")}
      </p>
      <p className="lr-muted">
        {t("about.descBefore")} <code>.lrq</code> {t("about.descAfter")}
      </p>
      {isDesktop && (
        <div className="lr-settings-row">
          <div>
            <h4>{t("about.autoUpdate")}</h4>
            <p className="lr-muted lr-small" data-lr-update-hint>
              {t(state.kind === "unsupported" ? "about.unsupportedHint" : "about.autoUpdateHint")}
            </p>
          </div>
          <button
            type="button"
            className={flagged(state) ? "lr-button lr-button-primary" : "lr-button"}
            data-lr-update={state.kind}
            disabled={updateBusy(state)}
            onClick={smartClick}
          >
            {t(label.key, label.params)}
          </button>
        </div>
      )}
    </section>
  );
}
