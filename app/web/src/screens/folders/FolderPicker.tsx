// The folder picker of a question: tick the folders it belongs to.
import "./folders.css";
import { useEffect, useState, useSyncExternalStore } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { toast } from "../../frame/toasts";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { refreshFolderTrees } from "./actions";
import { visibleRows, type FolderTree } from "./folderTree";

let pickerFor: string | null = null;
const listeners = new Set<() => void>();
const setPicker = (qid: string | null) => {
  pickerFor = qid;
  for (const l of [...listeners]) l();
};

export function openFolderPicker(qid: string): void {
  setPicker(qid);
}

function Picker({ qid, library, onClose }: { qid: string; library: string; onClose: () => void }) {
  const t = useT("editor");
  const [tree, setTree] = useState<FolderTree | null>(null);
  const [checked, setChecked] = useState<Set<string>>(new Set());
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    Promise.all([callCommand("folder_tree", { library }), callCommand("folders_of_question", { library, qid })]).then(
      ([tr, of]) => {
        if (!live) return;
        setTree(tr);
        setChecked(new Set(of));
      },
      (e) => live && setError(errorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [library, qid]);

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await callCommand("folder_set_question_folders", { library, qid, folderIds: [...checked] });
      toast.success(t("folders.pickerSaved"));
      refreshFolderTrees();
      onClose();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setSaving(false);
    }
  };

  const rows = tree ? visibleRows(tree, collapsed) : [];
  return (
    <Dialog title={t("folders.pickerTitle")} description={t("folders.pickerHint")} onClose={onClose} locked={saving}>
      {error && <p className="lr-error-text">{error}</p>}
      <div className="lr-folder-picker">
        {tree === null ? (
          !error && <p className="lr-muted">{t("folders.pickerLoading")}</p>
        ) : rows.length === 0 ? (
          <p className="lr-muted">{t("folders.pickerEmpty")}</p>
        ) : (
          rows.map((row) => (
            <div key={row.id} className="lr-folder-pick" style={{ paddingLeft: `${row.depth * 16}px` }}>
              {row.hasChildren ? (
                <button
                  type="button"
                  className="lr-folder-chevron"
                  aria-label={t(row.expanded ? "folders.collapse" : "folders.expand", { name: row.name })}
                  onClick={() =>
                    setCollapsed((c) => {
                      const next = new Set(c);
                      if (row.expanded) next.add(row.id);
                      else next.delete(row.id);
                      return next;
                    })
                  }
                >
                  {row.expanded ? "▾" : "▸"}
                </button>
              ) : (
                <span className="lr-folder-chevron" />
              )}
              <label>
                <input
                  type="checkbox"
                  checked={checked.has(row.id)}
                  onChange={(e) =>
                    setChecked((c) => {
                      const next = new Set(c);
                      if (e.target.checked) next.add(row.id);
                      else next.delete(row.id);
                      return next;
                    })
                  }
                />{" "}
                {row.name}
              </label>
            </div>
          ))
        )}
      </div>
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" onClick={onClose} disabled={saving}>
          {t("folders.pickerCancel")}
        </button>
        <button type="button" className="lr-button lr-button-primary" disabled={saving || tree === null} onClick={() => void save()}>
          {saving ? t("folders.pickerSaving") : t("folders.pickerSave")}
        </button>
      </div>
    </Dialog>
  );
}

export function FolderPickerHost() {
  const qid = useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => pickerFor,
  );
  const library = useLibrary();
  if (!qid || !library.path) return null;
  return <Picker key={qid} qid={qid} library={library.path} onClose={() => setPicker(null)} />;
}
