// The one way screens reach the backend: a command by name with one object
// of camelCase arguments, answered with its JSON value (or bytes) or
// rejected with the value the backend failed with, unchanged.
import { track } from "./analytics";
import { bridge } from "./bridge";
import { analyticsCodeKind } from "./errors";

export type Args = Record<string, unknown>;

// Without analytics: the analytics, crash-report and log-export commands and
// the frequent rendering helpers.
export function invokeRaw<T = unknown>(command: string, args?: Args | ArrayBuffer | Uint8Array): Promise<T> {
  try {
    return bridge().invoke(command, args ?? {}) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export async function callCommand<T = unknown>(command: string, args?: Args | ArrayBuffer | Uint8Array): Promise<T> {
  const started = performance.now();
  try {
    return await invokeRaw<T>(command, args);
  } catch (failure) {
    track("error.occurred", analyticsCodeKind(failure));
    throw failure;
  } finally {
    track("command.invoked", { commandName: command, durationMs: Math.round(performance.now() - started) });
  }
}
