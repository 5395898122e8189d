// The toolbar's conflict and recently-deleted buttons: each polls its list
// while the workspace is mounted and opens its dialog or panel.
import "../folders/folders.css";
import { useCallback, useEffect, useRef, useState } from "react";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import type { FullConflictList } from "../../frame/wire";
import { notify } from "../../frame/notify";
import { Sheet } from "../../frame/Sheet";
import { toast } from "../../frame/toasts";
import { useT } from "../../texts/react";
import { CloudConflictDialog } from "./CloudConflictDialog";
import { AssetDialog, DirDialog, MergeDialog } from "./ConflictDialogs";
import { PollGate, deletionPreview, firstConflict, localConflictTotal, newDeletions, risenTotal, type FirstConflict } from "./polls";

export const CONFLICT_POLL_MS = 5000;
export const DELETION_POLL_MS = 30000;

// Runs `poll` at start, every `ms` and when the window gains focus; a tick
// while the last poll still waits for its answer is left out, so that a slow
// answer never has others queued behind it.
function usePolling(poll: () => Promise<void>, ms: number, enabled = true) {
  const latest = useRef(poll);
  latest.current = poll;
  useEffect(() => {
    if (!enabled) return;
    let running = false;
    const tick = () => {
      if (running) return;
      running = true;
      void latest.current().finally(() => {
        running = false;
      });
    };
    tick();
    const timer = setInterval(tick, ms);
    window.addEventListener("focus", tick);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", tick);
    };
  }, [ms, enabled]);
}

export function ConflictButton() {
  const t = useT("editor");
  const library = useLibrary();
  const [list, setList] = useState<FullConflictList | null>(null);
  const [cloud, setCloud] = useState(0);
  const [open, setOpen] = useState<FirstConflict>(null);
  const gate = useRef(new PollGate());
  const previous = useRef(0);

  const poll = useCallback(async () => {
    const ticket = gate.current.begin();
    let next: FullConflictList;
    try {
      next = await callCommand("list_conflicts");
    } catch {
      return;
    }
    let cloudCount = 0;
    try {
      const c = await callCommand("cloud_sync_list_conflicts");
      cloudCount = Array.isArray(c) ? c.length : 0;
    } catch {
      cloudCount = 0;
    }
    if (!gate.current.isCurrent(ticket)) return;
    setList(next);
    setCloud(cloudCount);
    const local = localConflictTotal(next);
    const risen = risenTotal(previous.current, local);
    previous.current = local;
    if (risen !== null) {
      void notify("updates", t("conflicts.notifyTitle"), t("conflicts.notifyText", { count: risen }));
      callCommand("wechat_notify_sync_event", { eventType: "sync_event", conflictCount: risen }).catch(() => {});
    }
  }, [t]);
  usePolling(poll, CONFLICT_POLL_MS, isDesktop);

  const resolved = useCallback(() => {
    setOpen(null);
    void poll();
    if (library.path) void library.open(library.path);
  }, [poll, library]);

  const closeCloud = useCallback(() => setOpen(null), []);
  const total = list ? localConflictTotal(list) + cloud : 0;
  if (!list || total === 0) return null;
  const asset = open?.kind === "asset" ? list.assets.find((a) => a.id === open.id) : undefined;
  const dir = open?.kind === "dir" ? list.dirs?.find((d) => d.id === open.id) : undefined;
  return (
    <>
      <button type="button" className="lr-button lr-conflict-button" onClick={() => setOpen(firstConflict(list, cloud))}>
        {t("conflicts.button")}
        <span className="lr-amber-badge">{total}</span>
      </button>
      {open?.kind === "text" && <MergeDialog id={open.id} baseName={open.baseName} orphan={open.orphan} onClose={() => setOpen(null)} onResolved={resolved} />}
      {asset && <AssetDialog conflict={asset} onClose={() => setOpen(null)} onResolved={resolved} />}
      {dir && <DirDialog conflict={dir} onClose={() => setOpen(null)} onResolved={resolved} />}
      {open?.kind === "cloud" && <CloudConflictDialog onClose={closeCloud} onResolved={resolved} />}
    </>
  );
}

interface Deletion {
  id: string;
  rel: string;
  preview: string;
}

export function DeletionsButton() {
  const t = useT("editor");
  const library = useLibrary();
  const [list, setList] = useState<Deletion[]>([]);
  const [panel, setPanel] = useState(false);
  const [busy, setBusy] = useState<{ id: string; action: "restore" | "forget" } | null>(null);
  const gate = useRef(new PollGate());
  const previous = useRef<number | null>(null);

  const poll = useCallback(async () => {
    const ticket = gate.current.begin();
    let next: Deletion[];
    try {
      next = await callCommand("list_recoverable_deletions");
    } catch {
      return;
    }
    if (!gate.current.isCurrent(ticket)) return;
    setList(next);
    const added = newDeletions(previous.current, next.length);
    previous.current = next.length;
    if (added > 0) {
      toast.warning(t("deletions.detected", { count: added }));
      setPanel(true);
    }
  }, [t]);
  usePolling(poll, DELETION_POLL_MS, isDesktop);

  const act = async (d: Deletion, action: "restore" | "forget") => {
    setBusy({ id: d.id, action });
    try {
      if (action === "restore") await callCommand("restore_from_backup", { id: d.id });
      else await callCommand("dismiss_deletion", { id: d.id, permanent: true });
      toast.success(t(action === "restore" ? "deletions.restored" : "deletions.forgotten", { id: d.id }));
      await poll();
      if (library.path) void library.open(library.path);
    } catch (e) {
      toast.error(t(action === "restore" ? "deletions.restoreFailed" : "deletions.forgetFailed", { error: errorMessage(e) }));
    } finally {
      setBusy(null);
    }
  };

  return (
    <>
      {list.length > 0 && (
        <button type="button" className="lr-button" onClick={() => setPanel(true)}>
          {t("deletions.button")} <span className="lr-amber-badge">{list.length}</span>
        </button>
      )}
      {panel && (
        <Sheet side="right" title={t("deletions.title", { count: list.length })} width={380} onClose={() => setPanel(false)}>
          <div className="lr-detail">
            <h2>{t("deletions.title", { count: list.length })}</h2>
            <p className="lr-muted">{t("deletions.hint")}</p>
            <ul className="lr-deleted-list">
              {list.map((d) => (
                <li key={d.id}>
                  <div className="lr-mono">{d.rel}</div>
                  <p className="lr-muted">{deletionPreview(d.preview)}</p>
                  <div className="lr-modal-actions">
                    <button type="button" className="lr-button lr-button-primary" disabled={busy !== null} onClick={() => void act(d, "restore")}>
                      {busy?.id === d.id && busy.action === "restore" ? t("deletions.restoring") : t("deletions.restore")}
                    </button>
                    <button type="button" className="lr-button" disabled={busy !== null} onClick={() => void act(d, "forget")}>
                      {busy?.id === d.id && busy.action === "forget" ? t("deletions.forgetting") : t("deletions.forget")}
                    </button>
                  </div>
                </li>
              ))}
            </ul>
          </div>
        </Sheet>
      )}
    </>
  );
}
