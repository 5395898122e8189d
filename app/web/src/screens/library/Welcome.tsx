// What the desktop shows until a library is loaded.
import { useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import { CreateDialog } from "./CreateDialog";

export function Welcome() {
  const t = useT("library");
  const library = useLibrary();
  const { overlays, setOverlay } = useWorkspace();
  return (
    <div className="lr-welcome">
      <p className="lr-muted">{t("welcome.guide")}</p>
      <div className="lr-welcome-actions">
        <button
          type="button"
          className="lr-button lr-button-primary"
          disabled={library.busy}
          onClick={() => void library.openFolder()}
        >
          {library.busy ? t("welcome.scanning") : t("welcome.open")}
        </button>
        <button
          type="button"
          className="lr-button lr-button-outline"
          disabled={library.busy}
          onClick={() => setOverlay("create", true)}
        >
          {t("welcome.create")}
        </button>
      </div>
      {library.busy && library.progress && (
        <div className="lr-welcome-progress" role="status" data-testid="scan-progress">
          <p>{t("welcome.progress", { done: library.progress.done, total: library.progress.total })}</p>
          <progress max={Math.max(library.progress.total, 1)} value={library.progress.done} />
        </div>
      )}
      {library.path && <p className="lr-muted lr-welcome-last">{t("welcome.last", { path: library.path })}</p>}
      {library.error && <p className="lr-error-text">{t("open.failed", { error: library.error })}</p>}
      {overlays.create && <CreateDialog />}
    </div>
  );
}
