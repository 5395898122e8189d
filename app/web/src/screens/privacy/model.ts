// What the privacy screens make of the backend's answers: pure, so the
// tables can check them.
import type { CloudClearOutcome, InterfaceLogEntry, LogsBundleResult, TelemetryHistoryRow } from "../../frame/wire";
import type { Translator } from "../../texts/catalogue";

const pad = (n: number) => String(n).padStart(2, "0");

// Local date and time of a millisecond timestamp, "YYYY-MM-DD HH:mm:ss".
export function localDateTime(ms: number): string {
  const d = new Date(ms);
  if (!Number.isFinite(d.getTime())) return "-";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// "-" for no properties at all: null, an empty object or an empty array.
export function propertiesText(properties: unknown): string {
  if (properties === null || properties === undefined) return "-";
  if (typeof properties === "object" && Object.keys(properties as object).length === 0) return "-";
  return JSON.stringify(properties);
}

export interface HistoryCells {
  time: string;
  event: string;
  properties: string;
}

export function historyCells(row: TelemetryHistoryRow): HistoryCells {
  return { time: localDateTime(row.created_at), event: row.event, properties: propertiesText(row.properties) };
}

export function callLogText(row: InterfaceLogEntry): string {
  return `${row.source} · ${row.tool} ${row.status} · ${row.durationMs}ms`;
}

export type ClearResult = { kind: "success"; text: string } | { kind: "warning"; text: string };

export function clearOutcomeText(outcome: CloudClearOutcome, t: Translator): ClearResult {
  if (outcome.cloud_deleted) return { kind: "success", text: t("privacy.clearDone") };
  const message = outcome.cloud_error?.trim() ? outcome.cloud_error : t("privacy.unknownReason");
  return { kind: "warning", text: t("privacy.clearPartial", { message }) };
}

export function bundleText(result: LogsBundleResult, t: Translator): string {
  return t("privacy.logsDone", { entryCount: result.entry_count, fileCount: result.file_count });
}

// A command called raw fails with plain text; anything else is shown as its message or JSON.
export function plainFailure(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string")
    return (e as { message: string }).message;
  return JSON.stringify(e) ?? String(e);
}
