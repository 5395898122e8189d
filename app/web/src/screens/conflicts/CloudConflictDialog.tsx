// The cloud conflict dialog: a question changed here and in the cloud, its
// three texts side by side, and the choice that settles it.
import "../library/sync.css";
import { useCallback, useEffect, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { toast } from "../../frame/toasts";
import { useBusyRun } from "../../frame/useBusyRun";
import type { CloudConflict } from "../../frame/wire";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { conflictsPerQuestion, mergedAdoptable } from "../library/sync";
import { Tooltip } from "../../frame/Tooltip";

type Choice = "mine" | "theirs" | "merged";

function Pane({ title, text }: { title: string; text: string }) {
  return (
    <section aria-label={title}>
      <h4>{title}</h4>
      <pre>{text}</pre>
    </section>
  );
}

export function CloudConflictDialog({ onClose, onResolved }: { onClose: () => void; onResolved: () => void }) {
  const t = useT("library");
  const [conflict, setConflict] = useState<CloudConflict | null>(null);
  const { busy, run } = useBusyRun();

  useEffect(() => {
    let live = true;
    callCommand("cloud_sync_list_conflicts")
      .then((list) => {
        if (!live) return;
        const first = conflictsPerQuestion(list)[0];
        if (first) setConflict(first);
        else onClose();
      })
      .catch((e) => {
        toast.error(errorMessage(e));
        onClose();
      });
    return () => {
      live = false;
    };
  }, [onClose]);

  const choose = useCallback(
    (choice: Choice) =>
      run(async () => {
        if (!conflict) return;
        try {
          await callCommand("cloud_sync_resolve_conflict", { cloudUuid: conflict.cloudUuid, choice });
          toast.success(t("cloudConflict.resolved"));
          onResolved();
        } catch (e) {
          toast.error(t("cloudConflict.failed", { error: errorMessage(e) }));
        }
      }),
    [conflict, run, t, onResolved],
  );

  if (!conflict) return null;
  const empty = t("cloudConflict.empty");
  const adoptable = mergedAdoptable(conflict.merged);
  return (
    <Dialog title={t("cloudConflict.title", { count: 1 })} locked={busy} onClose={onClose} width={960}>
      <button type="button" className="lr-button lr-cloud-close" aria-label={t("cloudConflict.close")} disabled={busy} onClick={onClose}>
        ×
      </button>
      <div className="lr-cloud-panes">
        <Pane title={t("cloudConflict.mine")} text={conflict.mine || empty} />
        <Pane title={t("cloudConflict.theirs")} text={conflict.theirs === null ? t("cloudConflict.theirsMissing") : conflict.theirs || empty} />
        <Pane title={t("cloudConflict.merged")} text={conflict.merged || empty} />
      </div>
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" disabled={busy} onClick={onClose}>
          {t("cloudConflict.cancel")}
        </button>
        <button type="button" className="lr-button" disabled={busy} onClick={() => void choose("mine")}>
          {t("cloudConflict.keepMine")}
        </button>
        <button type="button" className="lr-button" disabled={busy || conflict.theirs === null} onClick={() => void choose("theirs")}>
          {t("cloudConflict.takeTheirs")}
        </button>
        <Tooltip box text={adoptable ? undefined : t("cloudConflict.markerTip")}>
          <button type="button" className="lr-button lr-button-primary" disabled={busy || !adoptable} onClick={() => void choose("merged")}>
            {t("cloudConflict.takeMerged")}
          </button>
        </Tooltip>
      </div>
    </Dialog>
  );
}
