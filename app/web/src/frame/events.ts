// Backend events, authenticated: every payload must carry the per-process
// nonce that event_nonce answers; anything else is dropped before a screen
// sees it, and the first drop of each event name is logged once.
import { bridge } from "./bridge";
import { callCommand } from "./commands";
import { logWarn } from "./log";

export type DropReason = "not-object" | "missing-nonce" | "nonce-mismatch";

const NONCE_FIELD = "__nonce";

// The payload without its nonce, or why it is dropped.
export function checkPayload(
  payload: unknown,
  nonce: string,
): { ok: true; payload: Record<string, unknown> } | { ok: false; reason: DropReason } {
  if (typeof payload !== "object" || payload === null || Array.isArray(payload))
    return { ok: false, reason: "not-object" };
  const record = payload as Record<string, unknown>;
  if (typeof record[NONCE_FIELD] !== "string") return { ok: false, reason: "missing-nonce" };
  if (record[NONCE_FIELD] !== nonce) return { ok: false, reason: "nonce-mismatch" };
  const { [NONCE_FIELD]: _drop, ...rest } = record;
  void _drop;
  return { ok: true, payload: rest };
}

let noncePromise: Promise<string> | null = null;
const loggedDrops = new Set<string>();

// One shared request; forgotten when it fails so that the next subscription asks again.
function sessionNonce(): Promise<string> {
  if (!noncePromise) {
    const asked = callCommand("event_nonce").then((n) => {
      if (typeof n !== "string") throw new Error("event_nonce answered no text");
      return n;
    });
    noncePromise = asked;
    asked.catch(() => {
      if (noncePromise === asked) noncePromise = null;
    });
  }
  return noncePromise;
}

export function noteDrop(event: string, reason: DropReason): void {
  if (loggedDrops.has(event)) return;
  loggedDrops.add(event);
  logWarn("[event-auth] dropped unauthenticated event", { event, reason });
}

export async function listenAuthenticated<T = Record<string, unknown>>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  const nonce = await sessionNonce();
  const unlisten = await bridge().listen(event, (e) => {
    const checked = checkPayload(e.payload, nonce);
    if (!checked.ok) {
      noteDrop(event, checked.reason);
      return;
    }
    handler(checked.payload as T);
  });
  return () => {
    unlisten().catch(() => {});
  };
}
