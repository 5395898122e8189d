// Creating a library in a chosen location; a same-named folder that is not
// empty is merged only after the user agreed.
import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorCode, errorMessage, sameCode } from "../../frame/errors";
import { parentFolder, useLibrary } from "../../frame/library";
import { confirmDialog, pickDirectory } from "../../frame/shell";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import { Dialog } from "./Dialog";

// Libraries made here always carry these.
const SUBJECT = "其他";
const STAGE = "其他";

export function CreateDialog() {
  const t = useT("library");
  const library = useLibrary();
  const { setOverlay } = useWorkspace();
  const [name, setName] = useState("");
  const [location, setLocation] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => nameField.current?.focus(), []);
  const close = useCallback(() => setOverlay("create", false), [setOverlay]);

  const create = async () => {
    if (!location || !name.trim()) return;
    setRunning(true);
    setError(null);
    const args = { location, name: name.trim(), subject: SUBJECT, stage: STAGE };
    try {
      let result: { path: string };
      try {
        result = await callCommand("create_library", { ...args, force: false });
      } catch (failure) {
        if (!sameCode(errorCode(failure), "E-LIB-DIR-NOT-EMPTY")) throw failure;
        if (!(await confirmDialog(t("create.notEmpty")))) return;
        result = await callCommand("create_library", { ...args, force: true });
      }
      close();
      await library.open(result.path);
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setRunning(false);
    }
  };

  return (
    <Dialog title={t("create.title")} description={t("create.description")} locked={running} onClose={close}>
      <label className="lr-field">
        <span>{t("create.name")}</span>
        <input
          ref={nameField}
          value={name}
          disabled={running}
          placeholder={t("create.namePlaceholder")}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <div className="lr-field">
        <span>{t("create.location")}</span>
        <div className="lr-field-row">
          <button
            type="button"
            className="lr-button lr-button-outline"
            disabled={running}
            onClick={async () => {
              const beside = location ?? (library.path ? parentFolder(library.path) : undefined);
              const chosen = await pickDirectory(t("create.pickTitle"), beside);
              if (chosen) setLocation(chosen);
            }}
          >
            {location ? t("create.change") : t("create.choose")}
          </button>
          <span className="lr-muted lr-path" data-testid="create-location">
            {location ?? t("create.unset")}
          </span>
        </div>
      </div>
      {error && <p className="lr-error-text">{error}</p>}
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" disabled={running} onClick={close}>
          {t("create.cancel")}
        </button>
        <button
          type="button"
          className="lr-button lr-button-primary"
          disabled={running || !location || !name.trim()}
          onClick={() => void create()}
        >
          {running ? t("create.running") : t("create.submit")}
        </button>
      </div>
    </Dialog>
  );
}
