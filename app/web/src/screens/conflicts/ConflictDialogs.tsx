// The three conflict dialogs: the text merge, the asset choice and the
// question-folder choice. Each reports a resolution through `onResolved`.
import "../folders/folders.css";
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { fileSrc } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import type { ArgsOf, CommandName } from "../../frame/commandMap";
import { errorMessage } from "../../frame/errors";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { changeCount, mergeHunks, mergedText, pickAll, sideSummary, type Hunk } from "./lineDiff";
import { conflictQuestion, formatSize } from "./polls";
import { cutStem, plainStemText } from "../inbox/model";
import { Markup } from "../question/Display";
import { parseQuestion, stemText } from "../question/record";
import type { AssetConflict, DirConflict } from "../../frame/wire";
export type { AssetConflict, DirConflict };

// The start of the question's stem under the merge dialog's title.
const STEM_CHARS = 60;

interface DialogProps {
  onClose: () => void;
  onResolved: () => void;
}

// Runs one resolving command: busy meanwhile, the error kept for the dialog.
function useAction(onResolved: () => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(
    async <K extends CommandName>(command: K, args: ArgsOf<K>) => {
      setBusy(true);
      setError(null);
      try {
        await callCommand(command, args);
        onResolved();
      } catch (e) {
        setError(errorMessage(e));
      } finally {
        setBusy(false);
      }
    },
    [onResolved],
  );
  return { busy, error, run };
}

function Frame({ title, onClose, busy, error, children }: { title: string; onClose: () => void; busy: boolean; error: string | null; children: ReactNode }) {
  const t = useT("editor");
  return (
    <Dialog title={title} onClose={onClose} locked={busy} width={720}>
      <button type="button" className="lr-button lr-dialog-close" onClick={onClose} disabled={busy}>
        {t("conflicts.close")}
      </button>
      {error && (
        <p className="lr-error-text" role="alert">
          {error}
        </p>
      )}
      {children}
    </Dialog>
  );
}

export function MergeDialog({ id, baseName, orphan, onClose, onResolved }: DialogProps & { id: string; baseName: string; orphan: boolean }) {
  const t = useT("editor");
  const [content, setContent] = useState<{ mine: string | null; theirs: string } | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [hunks, setHunks] = useState<Hunk[]>([]);
  const { busy, error, run } = useAction(onResolved);

  useEffect(() => {
    let live = true;
    setLoadError(null);
    callCommand("get_conflict", { id }).then(
      (c) => {
        if (!live) return;
        const mine = typeof c.mine === "string" ? c.mine : null;
        setContent({ mine, theirs: c.theirs });
        if (mine !== null) setHunks(mergeHunks(mine, c.theirs));
      },
      (e) => live && setLoadError(errorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [id, attempt]);

  const text = content ? (content.mine ?? content.theirs) : null;
  const title = t("conflicts.mergeTitle", { name: conflictQuestion(id, baseName, text) }) + (orphan ? t("conflicts.orphanSuffix") : "");
  const stem = text === null ? "" : cutStem(plainStemText(stemText(parseQuestion(text).stem), t("conflicts.picture")), STEM_CHARS);
  let body: ReactNode;
  if (loadError !== null)
    body = (
      <p>
        {t("conflicts.loadFailed", { error: loadError })}{" "}
        <button type="button" className="lr-link" onClick={() => setAttempt((n) => n + 1)}>
          {t("conflicts.retry")}
        </button>
      </p>
    );
  else if (content === null) body = <p className="lr-muted">{t("conflicts.loading")}</p>;
  else if (content.mine === null)
    body = (
      <>
        <p>{t("conflicts.orphanHint")}</p>
        <pre className="lr-merge-body">{content.theirs}</pre>
        <div className="lr-modal-actions">
          <button type="button" className="lr-button" disabled={busy} onClick={() => void run("discard_conflict_copy", { id })}>
            {t("conflicts.deleteCopy")}
          </button>
          <button type="button" className="lr-button lr-button-primary" disabled={busy} onClick={() => void run("resolve_conflict", { id, mergedText: content.theirs })}>
            {t("conflicts.adopt")}
          </button>
        </div>
      </>
    );
  else
    body = (
      <>
        <div className="lr-modal-actions lr-merge-head">
          <button type="button" className="lr-button" onClick={() => setHunks((h) => pickAll(h, "mine"))}>
            {t("conflicts.allMine")}
          </button>
          <button type="button" className="lr-button" onClick={() => setHunks((h) => pickAll(h, "theirs"))}>
            {t("conflicts.allTheirs")}
          </button>
          <span className="lr-muted lr-push-left">{t("conflicts.changes", { count: changeCount(hunks) })}</span>
        </div>
        <div className="lr-merge-body">
          {hunks.map((h, i) =>
            h.kind === "context" ? (
              <pre key={i} className="lr-merge-context">
                {h.text}
              </pre>
            ) : (
              <div key={i} className="lr-merge-hunk">
                {(["mine", "theirs"] as const).map((side) => (
                  <button
                    key={side}
                    type="button"
                    className="lr-button lr-toggle"
                    aria-pressed={h.pick === side}
                    onClick={() => setHunks((all) => all.map((x, j) => (j === i && x.kind === "change" ? { ...x, pick: side } : x)))}
                  >
                    {t(side === "mine" ? "conflicts.mine" : "conflicts.theirs")}
                  </button>
                ))}
                <pre>
                  {t("conflicts.mineSide")}
                  {sideSummary(h.mine, t("conflicts.empty"))}
                </pre>
                <pre>
                  {t("conflicts.theirsSide")}
                  {sideSummary(h.theirs, t("conflicts.empty"))}
                </pre>
              </div>
            ),
          )}
        </div>
        <div className="lr-modal-actions">
          <button type="button" className="lr-button" disabled={busy} onClick={onClose}>
            {t("conflicts.cancel")}
          </button>
          <button type="button" className="lr-button lr-button-primary" disabled={busy} onClick={() => void run("resolve_conflict", { id, mergedText: mergedText(hunks) })}>
            {busy ? t("conflicts.saving") : t("conflicts.finish")}
          </button>
        </div>
      </>
    );
  return (
    <Frame title={title} onClose={onClose} busy={busy} error={error}>
      {stem && (
        <p className="lr-merge-stem">
          <Markup text={stem} ctx={{ id, library: null, query: "" }} />
        </p>
      )}
      {body}
    </Frame>
  );
}

function AssetPane({ title, path, size }: { title: string; path: string | null | undefined; size: number | null | undefined }) {
  const t = useT("editor");
  const [broken, setBroken] = useState(false);
  return (
    <div className="lr-asset-pane">
      <h3>{title}</h3>
      {!path ? (
        <p className="lr-muted">{t("conflicts.none")}</p>
      ) : (
        <>
          {!broken && <img src={fileSrc(path)} alt="" onError={() => setBroken(true)} />}
          <p className="lr-muted">{formatSize(size)}</p>
        </>
      )}
    </div>
  );
}

// Keep the original (first) or the copy; an orphan reads "delete the copy" / "adopt".
function KeepButtons({ busy, orphan, labels, onKeep }: { busy: boolean; orphan: boolean; labels: [string, string]; onKeep: (first: boolean) => void }) {
  const t = useT("editor");
  return (
    <div className="lr-modal-actions">
      <button type="button" className="lr-button" disabled={busy} onClick={() => onKeep(true)}>
        {orphan ? t("conflicts.deleteCopy") : t(labels[0])}
      </button>
      <button type="button" className="lr-button lr-button-primary" disabled={busy} onClick={() => onKeep(false)}>
        {orphan ? t("conflicts.adopt") : t(labels[1])}
      </button>
    </div>
  );
}

export function AssetDialog({ conflict: c, onClose, onResolved }: DialogProps & { conflict: AssetConflict }) {
  const t = useT("editor");
  const { busy, error, run } = useAction(onResolved);
  const orphan = !c.canonicalRel;
  const keep = (side: "mine" | "theirs") => void run("resolve_asset_conflict", { id: c.id, keep: side });
  return (
    <Frame title={t("conflicts.assetTitle", { name: c.fileName }) + (orphan ? t("conflicts.orphanSuffix") : "")} onClose={onClose} busy={busy} error={error}>
      <div className="lr-asset-panes">
        {!orphan && <AssetPane title={t("conflicts.assetMine")} path={c.mineAbs} size={c.mineSize} />}
        <AssetPane title={t("conflicts.assetTheirs")} path={c.theirsAbs} size={c.theirsSize} />
      </div>
      <KeepButtons busy={busy} orphan={orphan} labels={["conflicts.keepMine", "conflicts.keepTheirs"]} onKeep={(first) => keep(first ? "mine" : "theirs")} />
    </Frame>
  );
}

export function DirDialog({ conflict: c, onClose, onResolved }: DialogProps & { conflict: DirConflict }) {
  const t = useT("editor");
  const { busy, error, run } = useAction(onResolved);
  const orphan = !c.canonicalRel;
  const keep = (side: "canonical" | "copy") => void run("resolve_dir_conflict", { id: c.id, keep: side });
  return (
    <Frame title={t("conflicts.dirTitle", { name: c.baseName }) + (orphan ? t("conflicts.orphanSuffix") : "")} onClose={onClose} busy={busy} error={error}>
      <p>{t("conflicts.dirHint")}</p>
      <p>
        {t("conflicts.dirCopy")}: <span className="lr-mono">{c.copyRel}</span>
      </p>
      {!orphan && (
        <p>
          {t("conflicts.dirCanonical")}: <span className="lr-mono">{c.canonicalRel}</span>
        </p>
      )}
      <KeepButtons busy={busy} orphan={orphan} labels={["conflicts.keepCanonical", "conflicts.keepCopy"]} onKeep={(first) => keep(first ? "canonical" : "copy")} />
    </Frame>
  );
}
