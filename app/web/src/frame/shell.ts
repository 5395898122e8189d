// The window shell's own facilities the frame uses: native dialogs, the
// application version and system notifications (commands "plugin:…").
import { bridge, isDesktop } from "./bridge";

// A directory, or none when cancelled.
// `start`: the folder it opens in; without one the shell opens the home folder.
export async function pickDirectory(title: string, start?: string): Promise<string | null> {
  const options = { directory: true, multiple: false, title, ...(start ? { defaultPath: start } : {}) };
  const chosen = await bridge().invoke("plugin:dialog|open", { options });
  return typeof chosen === "string" ? chosen : null;
}

// Desktop: the native confirmation (false when it cannot be shown); demo: the browser's.
export async function confirmDialog(message: string): Promise<boolean> {
  if (!isDesktop) return window.confirm(message);
  try {
    const answer = await bridge().invoke("plugin:dialog|message", { message, kind: "warning", buttons: "OkCancel" });
    return answer === true || answer === "Ok";
  } catch {
    return false;
  }
}

let version: Promise<string | null> | null = null;
// Read once; none in the browser demo or when the shell cannot say.
export function appVersion(): Promise<string | null> {
  if (!version) {
    version = isDesktop
      ? bridge()
          .invoke("plugin:app|version")
          .then((v) => (typeof v === "string" ? v : null))
          .catch(() => null)
      : Promise.resolve(null);
  }
  return version;
}

export async function notificationGranted(): Promise<boolean> {
  return (await bridge().invoke("plugin:notification|is_permission_granted")) === true;
}

// Asks only when not granted yet; a failing request rejects.
export async function notificationPermission(): Promise<boolean> {
  if (await notificationGranted()) return true;
  return (await bridge().invoke("plugin:notification|request_permission")) === "granted";
}

// An address in the system's handler for it.
export function openUrl(url: string): Promise<unknown> {
  return bridge().invoke("plugin:opener|open_url", { url });
}

export function sendNotification(title: string, body: string): Promise<unknown> {
  return bridge().invoke("plugin:notification|notify", { options: { title, body } });
}

// A file to save to, or none when cancelled.
export async function saveDialog(defaultPath: string, filters: { name: string; extensions: string[] }[]): Promise<string | null> {
  const chosen = await bridge().invoke("plugin:dialog|save", { options: { defaultPath, filters } });
  return typeof chosen === "string" ? chosen : null;
}

// Files to open (several allowed), or none when cancelled.
export async function pickFiles(title: string, filters: { name: string; extensions: string[] }[]): Promise<string[]> {
  const chosen = await bridge().invoke("plugin:dialog|open", { options: { multiple: true, directory: false, title, filters } });
  if (typeof chosen === "string") return [chosen];
  return Array.isArray(chosen) ? chosen.filter((p): p is string => typeof p === "string") : [];
}
