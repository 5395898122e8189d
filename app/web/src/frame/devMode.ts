// Developer mode as every screen sees it: one record {enabled, loaded}, read
// once from the backend (a failure counts as off). A change shows at once and
// takes the value the backend stored; a failure restores the previous one.
import { useSyncExternalStore } from "react";
import { callCommand } from "./commands";

export interface DevMode {
  enabled: boolean;
  loaded: boolean;
}

let current: DevMode = { enabled: false, loaded: false };
let reading: Promise<void> | null = null;
const listeners = new Set<() => void>();

function publish(next: DevMode) {
  current = next;
  for (const l of [...listeners]) l();
}

function ensureRead() {
  if (reading) return;
  reading = callCommand("dev_mode_get")
    .then((r) => publish({ enabled: r?.enabled === true, loaded: true }))
    .catch(() => publish({ enabled: false, loaded: true }));
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  ensureRead();
  return () => listeners.delete(listener);
}

export function useDevMode(): DevMode {
  return useSyncExternalStore(subscribe, () => current);
}

// Resolves with the stored value; rejects with the backend's failure after
// restoring the previous value.
export async function setDevMode(enabled: boolean): Promise<boolean> {
  const before = current;
  publish({ enabled, loaded: true });
  try {
    const r = await callCommand("dev_mode_set", { enabled });
    publish({ enabled: r.enabled === true, loaded: true });
    return current.enabled;
  } catch (failure) {
    publish(before);
    throw failure;
  }
}
