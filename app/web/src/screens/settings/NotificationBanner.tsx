// At each start of the full workspace: the first-run welcome notification and,
// while the system withholds the permission, the banner that says so.
import { useEffect, useState } from "react";
import { isDesktop } from "../../frame/bridge";
import { operatingSystem } from "../../frame/ErrorDisplay";
import { isMac } from "../../frame/shortcuts";
import { NOTIFICATIONS, THEME, read, readRaw, writeRaw } from "../../frame/settings";
import { notificationGranted, notificationPermission, openUrl, sendNotification } from "../../frame/shell";
import { translate } from "../../texts/catalogue";
import { useT } from "../../texts/react";

export const FIRST_RUN_KEY = "lorvix.notifications.first-run-seen";

const SYSTEM_PAGE = {
  mac: "x-apple.systempreferences:com.apple.preference.notifications",
  other: "ms-settings:notifications",
};

// Only macOS and Windows let the user withhold notifications in a settings
// page this banner could open; on a Linux desktop there is none.
export function hasPermissionSetting(userAgent: string): boolean {
  const os = operatingSystem(userAgent);
  return os === "macos" || os === "windows";
}

// Resolves whether the banner shows.
async function startNotifications(): Promise<boolean> {
  if (!isDesktop || !read(NOTIFICATIONS).enabled) return false;
  if (readRaw(FIRST_RUN_KEY) === null) {
    writeRaw(FIRST_RUN_KEY, "true");
    // A theme key means an earlier version ran here: no welcome then.
    if (readRaw(THEME.key) === null && (await notificationPermission()))
      await sendNotification(translate("settings:notifications.welcomeTitle"), translate("settings:notifications.welcomeBody"));
  }
  return !(await notificationGranted());
}

export function NotificationBanner() {
  const t = useT("settings");
  const [shown, setShown] = useState(false);
  const [failure, setFailure] = useState(false);
  useEffect(() => {
    let live = true;
    const where = hasPermissionSetting(navigator.userAgent);
    startNotifications()
      .then((show) => live && setShown(show && where))
      .catch(() => live && setShown(where));
    return () => {
      live = false;
    };
  }, []);
  if (!shown) return null;
  const open = () => {
    setFailure(false);
    openUrl(isMac() ? SYSTEM_PAGE.mac : SYSTEM_PAGE.other).catch(() => setFailure(true));
  };
  return (
    <div role="alert" className="lr-banner lr-notify-banner">
      <strong>{t("notifications.bannerTitle")}</strong>
      <span>{t("notifications.bannerText")}</span>
      {failure && <span className="lr-error-text">{t("notifications.openFailed")}</span>}
      <button type="button" className="lr-button" onClick={open}>
        {t("notifications.openSystem")}
      </button>
      <button type="button" className="lr-button" onClick={() => setShown(false)}>
        {t("notifications.dismiss")}
      </button>
    </div>
  );
}
