// Renaming the library, exporting it whole as a pack, and its cloud sync.
import { useCallback, useEffect, useRef, useState } from "react";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { toast } from "../../frame/toasts";
import { useT } from "../../texts/react";
import { Dialog } from "./Dialog";
import { usePackExport } from "./packExport";
import { SyncPanel } from "./SyncPanel";

export function InfoDialog() {
  const t = useT("library");
  const library = useLibrary();
  const { setOverlay } = useWorkspace();
  const current = library.meta?.name ?? "";
  const [name, setName] = useState(current);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const close = useCallback(() => setOverlay("metaDialog", false), [setOverlay]);
  const path = library.path ?? "";

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const meta = await callCommand("update_library_meta", { path, name: name.trim() });
      library.setMeta(meta);
      close();
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setSaving(false);
    }
  };

  // A whole bank takes a while: a toast says it runs and, in its place, how
  // it ended, the dialog open or closed. First the teacher hears what an
  // import of the pack would refuse.
  const pack = usePackExport();
  const [exporting, setExporting] = useState(false);
  const exportAll = async () => {
    let out: string | null;
    try {
      out = await pack.choose(path, null, `${current || "library"}.lrpack`, t("info.exportFilter"));
    } catch (failure) {
      toast.error(errorMessage(failure));
      return;
    }
    if (!out) return;
    setExporting(true);
    const told = toast.loading(t("info.exporting"));
    try {
      const r = await callCommand("export_library", { library: path, questionIds: null, outPath: out });
      if (r.left_out.length > 0) {
        // The questions the pack could not carry stay named until the teacher closes the toast.
        const text = t("info.exportedLeavingOut", { count: r.question_count, left: r.left_out.length });
        toast.warning(text, { id: told, description: r.left_out.join("、"), duration: 0 });
      } else {
        toast.success(t("info.exported", { count: r.question_count }), { id: told });
      }
    } catch (failure) {
      toast.error(errorMessage(failure), { id: told });
    } finally {
      setExporting(false);
    }
  };

  return (
    <Dialog title={t("info.title")} description={t("info.description")} locked={saving} onClose={close}>
      <label className="lr-field">
        <span>{t("create.name")}</span>
        <input ref={field} value={name} disabled={saving} onChange={(e) => setName(e.target.value)} />
      </label>
      <div className="lr-field">
        <span>{t("create.location")}</span>
        <span className="lr-muted lr-path">{path}</span>
      </div>
      {isDesktop && path && <SyncPanel path={path} />}
      {error && <p className="lr-error-text">{error}</p>}
      <div className="lr-modal-actions">
        <button
          type="button"
          className="lr-button lr-button-outline lr-push-left"
          disabled={exporting || pack.checking}
          onClick={() => void exportAll()}
        >
          {pack.checking ? t("packCheck.checking") : t("info.export")}
        </button>
        <button type="button" className="lr-button" disabled={saving} onClick={close}>
          {t("create.cancel")}
        </button>
        <button
          type="button"
          className="lr-button lr-button-primary"
          disabled={saving || !name.trim() || name.trim() === current}
          onClick={() => void save()}
        >
          {saving ? t("info.saving") : t("info.save")}
        </button>
      </div>
      {pack.dialog}
    </Dialog>
  );
}
