// The settings dialog's media tab and the advanced tab's panel: the integrity
// scan, the snapshot and the index rebuild of the open library.
import { useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { lastSegment, useLibrary, type MediaReport } from "../../frame/library";
import { toast } from "../../frame/toasts";
import { formatDateTime } from "../../texts/format";
import { useT } from "../../texts/react";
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

export function MediaTab() {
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
      <p className="lr-muted lr-small">{t("maintenance.mediaHint")}</p>
    </section>
  );
}

// When a snapshot was taken: its file is named by the second it began,
// twenty digits of Unix time.
export function snapshotTime(path: string): Date | null {
  const seconds = /^(\d{20})\.tar\.gz$/.exec(lastSegment(path))?.[1];
  return seconds === undefined ? null : new Date(Number(seconds) * 1000);
}

// The snapshot and index-rebuild panel of the advanced tab.
export function SnapshotPanel() {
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
      setMessage(t("maintenance.snapshotDone", { time: formatDateTime(snapshotTime(file) ?? new Date()) }));
    } catch (e) {
      setMessage(t("maintenance.snapshotFailed", { error: errorMessage(e) }));
    } finally {
      setRunning(null);
    }
  };
  // A large bank's rebuild outlasts the dialog: a toast says it runs and,
  // in its place, how it ended, wherever the teacher has gone meanwhile.
  const rebuild = async () => {
    setRunning("rebuild");
    const told = toast.loading(t("maintenance.rebuildRunning"));
    try {
      const r = await callCommand("rebuild_index", { libPath });
      if (library.path === libPath) {
        library.setSkips({ missingId: r.skipped, duplicateId: r.duplicateId }, r.invalidUtf8Files ?? []);
        // The index holds what the files hold now: the counts are read again.
        library.bumpData();
      }
      const text = rebuildText(t, r);
      setMessage(text);
      toast.success(text, { id: told });
    } catch (e) {
      const text = t("maintenance.rebuildFailed", { error: errorMessage(e) });
      setMessage(text);
      toast.error(text, { id: told });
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
      <p className="lr-muted lr-small">{t("maintenance.advancedHint")}</p>
    </section>
  );
}
