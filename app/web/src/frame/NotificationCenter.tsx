// The error button at the foot of the workspace and the notification center
// it opens: lint problems and notifications, newest last.
import { useRef, useState } from "react";
import { formatDateTime } from "../texts/format";
import { useT } from "../texts/react";
import { errorStore } from "./errorStore";
import { errorText } from "./errors";
import { Tooltip } from "./Tooltip";
import { useErrorEntries } from "./useErrors";
import { useDismiss } from "./useDismiss";

export function badgeText(unread: number): string {
  return unread > 99 ? "99+" : String(unread);
}

export function ErrorButton() {
  const t = useT("errors");
  const entries = useErrorEntries();
  const [open, setOpen] = useState(false);
  const unread = entries.filter((e) => e.channel !== "diagnostic" && !e.read).length;
  const root = useRef<HTMLDivElement>(null);

  const show = () => {
    errorStore.markRead(entries.filter((e) => e.channel !== "diagnostic").map((e) => e.id));
    setOpen(true);
  };
  useDismiss(open, root, () => setOpen(false));

  return (
    <div className="lr-errorbutton" ref={root}>
      <Tooltip text={t("ui.notificationsCount", { count: unread })}>
        <button
          type="button"
          className="lr-bar-button"
          aria-label={t("ui.statusNotificationsLabel")}
          aria-expanded={open}
          onClick={() => (open ? setOpen(false) : show())}
        >
          <svg className="lr-icon" viewBox="0 0 24 24" width="15" height="15" aria-hidden>
            <path
              d="M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15L6 16zM10 20a2 2 0 0 0 4 0"
              fill="none"
              stroke="currentColor"
              strokeWidth="1.8"
              strokeLinejoin="round"
            />
          </svg>
          {unread > 0 && <span className="lr-badge">{badgeText(unread)}</span>}
        </button>
      </Tooltip>
      {open && <NotificationCenter onClose={() => setOpen(false)} />}
    </div>
  );
}

function NotificationCenter({ onClose }: { onClose: () => void }) {
  const t = useT("errors");
  const entries = useErrorEntries();
  const problems = entries.filter((e) => e.channel === "problem");
  const notices = entries.filter((e) => e.channel === "notification" || e.channel === "blocking");
  return (
    <div role="dialog" aria-label={t("ui.notificationCenterLabel")} className="lr-popover lr-notifications">
      <div className="lr-popover-head">
        <strong>{t("ui.notificationCenterLabel")}</strong>
        <button type="button" className="lr-link" aria-label={t("ui.clearNotifications")} onClick={() => errorStore.clear()}>
          {t("ui.clear")}
        </button>
        <button type="button" className="lr-link" aria-label={t("ui.closeNotificationCenter")} onClick={onClose}>
          ×
        </button>
      </div>
      <div className="lr-notifications-list">
        {problems.length === 0 && notices.length === 0 && <p className="lr-muted">{t("ui.noNotifications")}</p>}
        {problems.length > 0 && (
          <section>
            <h3>{t("ui.problemsTitle")}</h3>
            {problems.map((e) =>
              e.error.kind === "lint" ? (
                <div key={e.id} className="lr-notice">
                  <div className="lr-mono">
                    {e.error.file}:{e.error.line} · {e.error.rule}
                  </div>
                  <span className="lr-muted">{e.error.severity}</span>
                  <div>{errorText(e.error)}</div>
                </div>
              ) : null,
            )}
          </section>
        )}
        {notices.length > 0 && (
          <section>
            <h3>{t("ui.notificationsTitle")}</h3>
            {notices.map((e) => (
              <div key={e.id} className="lr-notice">
                <span className="lr-muted">
                  {e.channel === "blocking" ? "⚠" : t("ui.notification")} · {formatDateTime(e.at)}
                </span>
                <div>{errorText(e.error)}</div>
              </div>
            ))}
          </section>
        )}
      </div>
    </div>
  );
}
