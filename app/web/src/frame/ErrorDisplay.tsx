// The two displays of blocking errors: the modal dialog for blocking file
// events, one at a time, and the crash page for a panic.
import { useEffect, useRef, useState } from "react";
import { useT } from "../texts/react";
import { errorStore } from "./errorStore";
import { errorText } from "./errors";
import { appVersion } from "./shell";
import { useErrorEntries } from "./useErrors";

export function BlockingDialog() {
  const t = useT("errors");
  const entries = useErrorEntries();
  const [acknowledged, setAcknowledged] = useState<ReadonlySet<string>>(new Set());
  const entry = entries.find((e) => e.channel === "blocking" && e.error.kind !== "panic" && !acknowledged.has(e.id));
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => button.current?.focus(), [entry?.id]);
  if (!entry) return null;
  return (
    <div className="lr-modal-backdrop">
      <div role="alertdialog" aria-modal="true" aria-labelledby="lr-blocking-title" className="lr-modal lr-blocking">
        <h2 id="lr-blocking-title">{t("ui.blockingTitle")}</h2>
        <p>{errorText(entry.error)}</p>
        <div className="lr-modal-actions">
          <button
            ref={button}
            type="button"
            className="lr-button lr-button-primary"
            onClick={() => setAcknowledged((s) => new Set(s).add(entry.id))}
          >
            {t("ui.acknowledge")}
          </button>
        </div>
      </div>
    </div>
  );
}

export function operatingSystem(userAgent: string): string {
  if (/Mac OS X|Macintosh/i.test(userAgent)) return "macos";
  if (/Windows/i.test(userAgent)) return "windows";
  if (/Linux|X11/i.test(userAgent)) return "linux";
  return "unknown";
}

export function CrashPage() {
  const t = useT("errors");
  const entries = useErrorEntries();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    void appVersion().then(setVersion);
  }, []);
  const panic = entries.find((e) => e.channel === "blocking" && e.error.kind === "panic");
  if (!panic || panic.error.kind !== "panic") return null;
  const { message, location } = panic.error;
  return (
    <div className="lr-crash" role="alert">
      <div className="lr-crash-icon" aria-hidden>
        ⚠
      </div>
      <h1>{t("ui.crashTitle")}</h1>
      <p className="lr-crash-message">{message || t("ui.crashNoDetail")}</p>
      {location && <code className="lr-crash-location">{location}</code>}
      <p className="lr-crash-version">
        {t("ui.crashVersion")} {version ?? ""} · {operatingSystem(navigator.userAgent)}
      </p>
      <div className="lr-crash-actions">
        <button type="button" className="lr-button lr-button-primary" onClick={() => window.location.reload()}>
          {t("ui.crashReload")}
        </button>
        <button type="button" className="lr-button" onClick={() => errorStore.clear()}>
          {t("ui.crashDismiss")}
        </button>
      </div>
    </div>
  );
}
