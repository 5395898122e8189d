// The settings dialog's media and advanced tabs: the integrity scan, the
// snapshot and the index rebuild of the open library.
import { useCallback, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { lastSegment, useLibrary, type MediaReport } from "../../frame/library";
import { useDevMode } from "../../frame/devMode";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import { AiSettings } from "../ai/AiSettings";
import { McpTab } from "../agents/McpTab";
import { RestTab } from "../agents/RestTab";
import { CardSettings } from "../browser/CardSettings";
import { OcrSettings } from "../ocr/OcrSettings";
import { PluginsTab } from "../plugins/PluginsTab";
import { Dialog } from "./Dialog";
import { NoLibrary } from "./NoLibrary";

type Translate = ReturnType<typeof useT>;

export function mediaSummary(t: Translate, r: MediaReport): string {
  const total = r.broken + r.invalid + r.orphan;
  return total === 0 ? t("maintenance.clean") : t("maintenance.found", { total, broken: r.broken, invalid: r.invalid, orphan: r.orphan });
}

interface Rebuilt {
  count: number;
  skipped: number;
  duplicateId: number;
  invalidUtf8Files?: string[];
}

export function rebuildText(t: Translate, r: Rebuilt): string {
  return t("maintenance.rebuilt", {
    count: r.count,
    skipNote: r.skipped > 0 ? t("maintenance.skipNote", { count: r.skipped }) : "",
    dupNote: r.duplicateId > 0 ? t("maintenance.dupNote", { count: r.duplicateId }) : "",
  });
}

function MediaTab() {
  const t = useT("library");
  const library = useLibrary();
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  if (!library.path || !library.loaded) return <NoLibrary feature={t("maintenance.mediaFeature")} />;
  const report = library.mediaReport;
  const scan = async (path: string) => {
    setRunning(true);
    try {
      const r = await callCommand("scan_media_integrity", { library: path });
      library.setMediaReport(r);
      setMessage(null);
    } catch (e) {
      setMessage(t("maintenance.scanFailed", { error: errorMessage(e) }));
    } finally {
      setRunning(false);
    }
  };
  const groups: [string, string[]][] = report
    ? [
        [t("maintenance.broken"), report.brokenExamples],
        [t("maintenance.invalid"), report.invalidExamples],
        [t("maintenance.orphan"), report.orphanExamples],
      ]
    : [];
  return (
    <section>
      <p className="lr-muted">{t("maintenance.mediaSubtitle")}</p>
      <button type="button" className="lr-button" disabled={running} onClick={() => library.path && void scan(library.path)}>
        {running ? t("maintenance.scanning") : t("maintenance.scan")}
      </button>
      <p role="status">{message ?? (report ? mediaSummary(t, report) : "")}</p>
      <div className="lr-scroll-box">
        {groups
          .filter(([, list]) => list.length > 0)
          .map(([heading, list]) => (
            <div key={heading}>
              <h4>{heading}</h4>
              <ul>
                {list.map((p) => (
                  <li key={p}>
                    <code>{p}</code>
                  </li>
                ))}
              </ul>
            </div>
          ))}
      </div>
      <p className="lr-muted lr-small">
        {t("maintenance.mediaHintBefore")}
        <code>shared/media</code>
        {t("maintenance.mediaHintAfter")}
      </p>
    </section>
  );
}

function AdvancedTab() {
  const t = useT("library");
  const library = useLibrary();
  const [running, setRunning] = useState<"snapshot" | "rebuild" | null>(null);
  const [message, setMessage] = useState("");
  if (!library.path || !library.loaded) return <NoLibrary feature={t("maintenance.advancedFeature")} />;
  const libPath = library.path;
  const snapshot = async () => {
    setRunning("snapshot");
    try {
      const file = await callCommand("snapshot_now", { libPath });
      setMessage(t("maintenance.snapshotDone", { name: lastSegment(file) }));
    } catch (e) {
      setMessage(t("maintenance.snapshotFailed", { error: errorMessage(e) }));
    } finally {
      setRunning(null);
    }
  };
  const rebuild = async () => {
    setRunning("rebuild");
    try {
      const r = await callCommand("rebuild_index", { libPath });
      if (library.path === libPath)
        library.setSkips({ missingId: r.skipped, duplicateId: r.duplicateId }, r.invalidUtf8Files ?? []);
      setMessage(rebuildText(t, r));
    } catch (e) {
      setMessage(t("maintenance.rebuildFailed", { error: errorMessage(e) }));
    } finally {
      setRunning(null);
    }
  };
  return (
    <section>
      <p className="lr-muted">{t("maintenance.advancedSubtitle")}</p>
      <div className="lr-field-row">
        <button type="button" className="lr-button" disabled={running !== null} onClick={() => void snapshot()}>
          {running === "snapshot" ? t("maintenance.snapshotting") : t("maintenance.snapshot")}
        </button>
        <button type="button" className="lr-button" disabled={running !== null} onClick={() => void rebuild()}>
          {running === "rebuild" ? t("maintenance.rebuilding") : t("maintenance.rebuild")}
        </button>
      </div>
      <p role="status">{message}</p>
      <p className="lr-muted lr-small">
        {t("maintenance.advancedHintBefore")}
        <code>.tar.gz</code>
        {t("maintenance.advancedHintAfter")}
      </p>
    </section>
  );
}

function ServerTab({ kind }: { kind: "mcp" | "rest" }) {
  const t = useT("library");
  const library = useLibrary();
  if (!library.path || !library.loaded) return <NoLibrary feature={t("maintenance.mcpFeature")} />;
  return kind === "mcp" ? <McpTab libPath={library.path} /> : <RestTab libPath={library.path} />;
}

// Stands in for the settings dialog until it exists: just these tabs.
export function MaintenanceDialog() {
  const t = useT("library");
  const ts = useT("settings");
  const { setOverlay } = useWorkspace();
  const [chosen, setTab] = useState<"media" | "advanced" | "cards" | "mcp" | "rest" | "ai" | "ocr" | "plugins">("media");
  const devMode = useDevMode();
  // The plugin tab exists only in developer mode.
  const tab = chosen === "plugins" && !devMode.enabled ? "advanced" : chosen;
  const close = useCallback(() => setOverlay("settings", false), [setOverlay]);
  return (
    <Dialog title={t("maintenance.title")} onClose={close} width={tab === "ai" || tab === "ocr" || tab === "plugins" ? 760 : 680}>
      <div role="tablist" className="lr-tabs">
        {(["media", "advanced"] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} onClick={() => setTab(k)}>
            {t("maintenance." + k)}
          </button>
        ))}
        <button type="button" role="tab" aria-selected={tab === "cards"} onClick={() => setTab("cards")}>
          {t("cardSettings.tab")}
        </button>
        {(["mcp", "rest"] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} onClick={() => setTab(k)}>
            {ts(k === "mcp" ? "developer.mcpTab" : "developer.restTab")}
          </button>
        ))}
        <button type="button" role="tab" aria-selected={tab === "ai"} onClick={() => setTab("ai")}>
          {t("maintenance.aiTab")}
        </button>
        <button type="button" role="tab" aria-selected={tab === "ocr"} onClick={() => setTab("ocr")}>
          {ts("ocr.tab")}
        </button>
        {devMode.enabled && (
          <button type="button" role="tab" aria-selected={tab === "plugins"} onClick={() => setTab("plugins")}>
            {ts("plugins.tab")}
          </button>
        )}
      </div>
      {tab === "media" ? (
        <MediaTab />
      ) : tab === "advanced" ? (
        <AdvancedTab />
      ) : tab === "cards" ? (
        <CardSettings />
      ) : tab === "ai" ? (
        <AiSettings />
      ) : tab === "ocr" ? (
        <OcrSettings />
      ) : tab === "plugins" ? (
        <PluginsTab />
      ) : (
        <ServerTab kind={tab} />
      )}
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" onClick={close}>
          {t("maintenance.close")}
        </button>
      </div>
    </Dialog>
  );
}
