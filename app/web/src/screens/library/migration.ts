// The library-format upgrade reported by the backend while the workspace is
// mounted: toasts, and a moved library takes its history entry and its
// per-library records along.
import { useEffect } from "react";
import { translate } from "../../texts/catalogue";
import { isDesktop } from "../../frame/bridge";
import { errorMessage } from "../../frame/errors";
import { listenAuthenticated } from "../../frame/events";
import { logError } from "../../frame/log";
import { moveLibraryEntries } from "../../frame/settings";
import { toast } from "../../frame/toasts";

export interface MigrateProgress {
  status: "started" | "completed" | "failed";
  questionsMigrated?: number;
  warnings?: string[];
  warningsTruncated?: number;
  oldPath?: string;
  newPath?: string;
  error?: unknown;
}

export function onMigrateProgress(e: MigrateProgress): void {
  const t = (k: string, o?: Record<string, unknown>) => translate("library:migrate." + k, o);
  if (e.status === "started") toast.info(t("started"));
  else if (e.status === "failed") toast.error(t("failed", { error: errorMessage(e.error) }));
  else if (e.status === "completed") {
    const count = e.questionsMigrated ?? 0;
    toast.success(t("completed", { count }));
    if (e.warnings && e.warnings.length > 0)
      toast.warning(t("warnings", { questionCount: count, warningCount: e.warnings.length + (e.warningsTruncated ?? 0) }));
    if (e.oldPath && e.newPath && e.oldPath !== e.newPath) moveLibraryEntries(e.oldPath, e.newPath);
  }
}

export function useMigrationProgress(): void {
  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    let stop: (() => void) | null = null;
    listenAuthenticated<MigrateProgress>("library://migrate-progress", onMigrateProgress)
      .then((un) => (live ? (stop = un) : un()))
      .catch((e) => logError("subscribe migrate progress failed", { error: errorMessage(e) }));
    return () => {
      live = false;
      stop?.();
    };
  }, []);
}
