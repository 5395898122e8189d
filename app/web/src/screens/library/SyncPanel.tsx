// The "云同步" panel of the library information dialog: registration, a sync
// by hand (pull first, so that a fast-forward never passes over an edit made
// here before it was pushed), and the confirmation of local deletions.
import "./sync.css";
import { useCallback, useEffect, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { toast } from "../../frame/toasts";
import { useBusyRun } from "../../frame/useBusyRun";
import type { CloudSyncStatus, SyncUnreadable } from "../../frame/wire";
import { formatDateTime } from "../../texts/format";
import { useT } from "../../texts/react";
import { clearMediaCaches } from "../question/media";
import { Dialog } from "./Dialog";
import { deletionListing, mediaUploadFailures, passedOverText, syncCounts, unreadableCount } from "./sync";

type Loaded = { status: CloudSyncStatus } | { error: string } | null;

// Questions left out, each with its id and why, under a heading that says
// what they have in common.
function PassedOver({ heading, list }: { heading: string; list: SyncUnreadable[] }) {
  const t = useT("library");
  if (list.length === 0) return null;
  return (
    <div className="lr-sync-passed-over" role="group" aria-label={heading}>
      <p className="lr-sync-warning">{heading}</p>
      <ul>
        {list.map((u, i) => (
          <li key={`${u.localQid}-${i}`}>
            <code>{t("sync.questionId", { id: u.localQid })}</code>
            <span>{passedOverText(u)}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function SyncPanel({ path }: { path: string }) {
  const t = useT("library");
  const library = useLibrary();
  const [loaded, setLoaded] = useState<Loaded>(null);
  const [running, setRunning] = useState<"register" | "sync" | "delete" | null>(null);
  const [confirming, setConfirming] = useState(false);
  const { busy, run } = useBusyRun();

  const reload = useCallback(async () => {
    try {
      setLoaded({ status: await callCommand("cloud_sync_status", { libraryPath: path }) });
    } catch (e) {
      setLoaded({ error: errorMessage(e) });
    }
  }, [path]);
  useEffect(() => void reload(), [reload]);

  const register = () =>
    run(async () => {
      setRunning("register");
      try {
        await callCommand("cloud_sync_register_library", { libraryPath: path });
      } catch (e) {
        toast.error(t("sync.registerFailed", { error: errorMessage(e) }));
      } finally {
        setRunning(null);
        await reload();
      }
    });

  const sync = () =>
    run(async () => {
      setRunning("sync");
      try {
        let pulled;
        try {
          pulled = await callCommand("cloud_sync_pull", { libraryPath: path });
        } catch (e) {
          toast.error(t("sync.pullFailed", { error: errorMessage(e) }));
          return;
        }
        clearMediaCaches();
        if (pulled.mediaFailed > 0) toast.warning(t("sync.mediaDownload", { count: pulled.mediaFailed }));
        let pushed;
        try {
          pushed = await callCommand("cloud_sync_push", { libraryPath: path });
        } catch (e) {
          toast.error(t("sync.pushFailed", { error: errorMessage(e) }));
          const unread = unreadableCount(null, pulled);
          if (unread > 0) toast.warning(t("sync.passedOver", { count: unread }));
          return;
        }
        if (pushed.push.partialRejected > 0) toast.warning(t("sync.partialRejected", { count: pushed.push.partialRejected }));
        toast.success(t("sync.done", { ...syncCounts(pushed.push, pulled) }));
        const unread = unreadableCount(pushed.push, pulled);
        if (unread > 0) toast.warning(t("sync.passedOver", { count: unread }));
        const media = mediaUploadFailures(pushed.media);
        if (media > 0) toast.warning(t("sync.mediaUpload", { count: media }));
      } finally {
        setRunning(null);
        await reload();
        // Pulled texts reach the cards through a fresh scan.
        if (library.path) void library.open(library.path);
      }
    });

  const confirmDeletions = (ids: string[]) =>
    run(async () => {
      setRunning("delete");
      try {
        const r = await callCommand("cloud_sync_confirm_deletions", { libraryPath: path, localQids: ids });
        if (r.refused) toast.error(t("sync.deleteRefused", { count: r.refusedCount }));
        else {
          if (r.confirmed > 0) toast.success(t("sync.deleted", { count: r.confirmed }));
          if (r.failed.length > 0) toast.warning(t("sync.deletePartly", { count: r.failed.length }));
        }
      } catch (e) {
        toast.error(t("sync.deleteFailed", { error: errorMessage(e) }));
      } finally {
        setRunning(null);
        setConfirming(false);
        await reload();
      }
    });

  let body;
  if (loaded === null) body = null;
  else if ("error" in loaded)
    body = (
      <>
        <p className="lr-error-text">{t("sync.statusFailed", { error: loaded.error })}</p>
        <button type="button" className="lr-button" disabled={busy} onClick={() => void reload()}>
          {t("sync.retry")}
        </button>
      </>
    );
  else if (!loaded.status.registered)
    body = (
      <button type="button" className="lr-button" disabled={busy} onClick={() => void register()}>
        {running === "register" ? t("sync.registering") : t("sync.register")}
      </button>
    );
  else {
    const s = loaded.status;
    body = (
      <>
        <p className="lr-muted">
          {s.lastSyncedAt === null ? t("sync.never") : t("sync.lastSynced", { time: formatDateTime(s.lastSyncedAt * 1000) })}
        </p>
        <PassedOver heading={t("sync.unreadable", { count: s.unreadable.length })} list={s.unreadable} />
        <PassedOver heading={t("sync.pullUnapplied", { count: s.pullUnapplied.length })} list={s.pullUnapplied} />
        {s.pendingDeletions.length > 0 && (
          <>
            <p className="lr-sync-warning">{t("sync.pendingDeletions", { count: s.pendingDeletions.length })}</p>
            <button type="button" className="lr-button" disabled={busy} onClick={() => setConfirming(true)}>
              {t("sync.confirmDeletions")}
            </button>
          </>
        )}
        <button type="button" className="lr-button lr-button-primary" disabled={busy} onClick={() => void sync()}>
          {running === "sync" ? t("sync.syncing") : t("sync.syncNow")}
        </button>
      </>
    );
  }

  const pending = loaded && "status" in loaded ? loaded.status.pendingDeletions : [];
  const listing = deletionListing(pending);
  return (
    <section className="lr-sync-panel" aria-label={t("sync.title")}>
      <h3>{t("sync.title")}</h3>
      {body}
      {confirming && (
        <Dialog title={t("sync.deleteTitle")} description={t("sync.deleteDescription")} locked={running === "delete"} onClose={() => setConfirming(false)}>
          <p>{t("sync.deleteItems", { items: listing.items })}</p>
          {listing.more > 0 && <p className="lr-muted">{t("sync.deleteMore", { count: listing.more })}</p>}
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" disabled={busy} onClick={() => setConfirming(false)}>
              {t("sync.cancel")}
            </button>
            <button type="button" className="lr-button lr-button-danger" disabled={busy} onClick={() => void confirmDeletions(pending)}>
              {running === "delete" ? t("sync.deleting") : t("sync.deleteConfirm")}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
