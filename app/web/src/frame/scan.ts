// A library scan answered by its result event: the subscription comes first,
// events that arrive before scan_library has answered its request id are
// kept, and the first event with that id ends the wait.
import { track } from "./analytics";
import { callCommand } from "./commands";
import { analyticsCodeKind } from "./errors";
import { listenAuthenticated } from "./events";

export interface ScanReport {
  count: number;
  skipped: number;
  duplicateId: number;
  invalidUtf8Files: string[];
}

interface ScanResultEvent {
  status: "success" | "error";
  requestId: number;
  report?: ScanReport;
  error?: unknown;
}

// How far a scan has got: `done` of the `total` question files taken in.
export interface ScanProgress {
  done: number;
  total: number;
}

interface ScanProgressEvent extends ScanProgress {
  requestId: number;
}

export async function scanLibrary(path: string, onProgress?: (p: ScanProgress) => void): Promise<ScanReport> {
  const started = performance.now();
  let requestId: number | null = null;
  const early: ScanResultEvent[] = [];
  let earlyProgress: ScanProgressEvent | null = null;
  let ended = false;
  const stopProgress = onProgress
    ? await listenAuthenticated<ScanProgressEvent>("library://scan-progress", (e) => {
        if (ended) return;
        if (requestId === null) earlyProgress = e;
        else if (e.requestId === requestId) onProgress({ done: e.done, total: e.total });
      })
    : () => {};
  const endProgress = () => {
    ended = true;
    stopProgress();
  };
  let finish: (e: ScanResultEvent) => void = () => {};
  const outcome = new Promise<ScanReport>((resolve, reject) => {
    finish = (e) => {
      endProgress();
      if (e.status === "success" && e.report) {
        track("library.scanned", { questionCount: e.report.count, durationMs: Math.round(performance.now() - started) });
        resolve(e.report);
      } else {
        track("error.occurred", analyticsCodeKind(e.error));
        reject(e.error);
      }
    };
  });
  let done = false;
  const unlisten = await listenAuthenticated<ScanResultEvent>("library://scan-result", (e) => {
    if (done) return;
    if (requestId === null) {
      early.push(e);
    } else if (e.requestId === requestId) {
      done = true;
      unlisten();
      finish(e);
    }
  });
  try {
    requestId = await callCommand("scan_library", { path });
  } catch (failure) {
    done = true;
    unlisten();
    endProgress();
    throw failure;
  }
  const told = earlyProgress as ScanProgressEvent | null;
  if (told && told.requestId === requestId && !ended) onProgress?.({ done: told.done, total: told.total });
  const hit = early.find((e) => e.requestId === requestId);
  if (hit && !done) {
    done = true;
    unlisten();
    finish(hit);
  }
  return outcome;
}
