// Interface analytics. Events reach the backend only through
// telemetry_capture; consent, queueing and upload are the backend's. Off
// unless the build carries both a project key and an https endpoint.
import { isDesktop } from "./bridge";
import { invokeRaw } from "./invoke";

let enabled: boolean | null = null;

export function analyticsSettings(key: string | undefined, endpoint: string | undefined): boolean {
  const k = (key ?? "").trim();
  const e = (endpoint ?? "").trim();
  if (!k || !e) return false;
  try {
    const url = new URL(e);
    return url.protocol === "https:" && url.hostname !== "";
  } catch {
    return false;
  }
}

// Once per page, at start-up.
export function initAnalytics(): boolean {
  if (enabled === null) {
    enabled =
      isDesktop &&
      analyticsSettings(import.meta.env.VITE_LORVIX_ANALYTICS_KEY, import.meta.env.VITE_LORVIX_ANALYTICS_ENDPOINT);
  }
  return enabled;
}

export function analyticsEnabled(): boolean {
  return initAnalytics();
}

export function track(event: string, properties?: Record<string, unknown>): void {
  if (!analyticsEnabled()) return;
  // analytics never throw: a bridge that is not there rejects, and that is dropped
  invokeRaw("telemetry_capture", { event: { event, distinct_id: "", properties: properties ?? {} } }).catch(() => {});
}

export function setAnalyticsConsent(value: boolean): Promise<unknown> {
  return invokeRaw("telemetry_set_consent", { value });
}

// The stored consent, which the backend's own analytics follow, whether or
// not this page's client is set up: the switch reads what it wrote.
export async function getAnalyticsConsent(): Promise<boolean> {
  return (await invokeRaw("telemetry_get_consent")) === true;
}

export function clearAnalyticsCloud(): Promise<unknown> {
  return invokeRaw("telemetry_clear_cloud");
}

export function exportAnalyticsHistory(path: string): Promise<unknown> {
  return invokeRaw("telemetry_export_history", { path });
}
