// The interface's records in the backend's log; in the browser demo they go
// to the console as "[log:level]".
import { isDesktop } from "./bridge";
import { callCommand } from "./commands";

export type Level = "trace" | "debug" | "info" | "warn" | "error";

export function logToBackend(level: Level, message: string, fields?: Record<string, unknown>): void {
  try {
    if (!isDesktop) {
      const write =
        level === "error"
          ? console.error
          : level === "warn"
            ? console.warn
            : level === "info"
              ? console.info
              : console.debug;
      write(`[log:${level}]`, message, fields ?? {});
      return;
    }
    callCommand("log", { level, message, fields: fields ?? null }).catch(() => {});
  } catch {
    // logging never throws
  }
}

export const logInfo = (message: string, fields?: Record<string, unknown>) => logToBackend("info", message, fields);
export const logWarn = (message: string, fields?: Record<string, unknown>) => logToBackend("warn", message, fields);
export const logError = (message: string, fields?: Record<string, unknown>) => logToBackend("error", message, fields);
