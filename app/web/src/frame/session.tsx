// The one sign-in session of the interface: read once at start, changed by a
// sign-in started here, by its login result and by sign-out. The account
// screens read and drive it; nothing of it is stored in the interface.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { translate } from "../texts/catalogue";
import { isDesktop } from "./bridge";
import { callCommand } from "./commands";
import { errorCode, errorMessage, failureParts, sameCode } from "./errors";
import { listenAuthenticated } from "./events";
import { logError } from "./log";
import { toast } from "./toasts";
import type { AuthSession } from "./wire";

export type SessionStatus = "loading" | "authed" | "unauthed";

export const LOGIN_WAIT_MS = 120_000;
export const AVATAR_WAIT_MS = 30_000;
const AVATAR_ENTRIES = 8;

// Avatars by (sub, picture): the least recently used goes first, callers of
// one key share one request, and a request that hangs counts as no avatar.
export class AvatarCache {
  private entries = new Map<string, Promise<string | null>>();

  constructor(
    private readonly limit = AVATAR_ENTRIES,
    private readonly waitMs = AVATAR_WAIT_MS,
  ) {}

  get(sub: string, picture: string | null | undefined, fetch: () => Promise<string | null>): Promise<string | null> {
    const key = JSON.stringify([sub, picture ?? null]);
    const hit = this.entries.get(key);
    if (hit) {
      this.entries.delete(key);
      this.entries.set(key, hit);
      return hit;
    }
    const asked = new Promise<string | null>((resolve) => {
      const timer = setTimeout(() => resolve(null), this.waitMs);
      fetch().then(
        (v) => {
          clearTimeout(timer);
          resolve(typeof v === "string" && v !== "" ? v : null);
        },
        () => {
          clearTimeout(timer);
          resolve(null);
        },
      );
    });
    this.entries.set(key, asked);
    while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value as string);
    return asked;
  }

  clear(): void {
    this.entries.clear();
  }

  get size(): number {
    return this.entries.size;
  }
}

export const avatarCache = new AvatarCache();

// The letter shown without an avatar: the name's first character, else the
// e-mail's, upper-cased; none means the generic icon.
export function initialLetter(session: Pick<AuthSession, "name" | "email"> | null | undefined): string | null {
  for (const text of [session?.name, session?.email]) {
    const first = typeof text === "string" ? Array.from(text.trim())[0] : undefined;
    if (first) return first.toUpperCase();
  }
  return null;
}

export function readSession(value: unknown): AuthSession | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.sub !== "string" || v.sub === "") return null;
  const text = (x: unknown) => (typeof x === "string" ? x : null);
  return { sub: v.sub, name: text(v.name), email: text(v.email), picture: text(v.picture) };
}

// A sign-in whose browser did not open: the address to open by hand, which
// still completes it, and what the opener said.
export interface SignInHandOff {
  url: string;
  detail: string;
}

// The address a failed start hands over (E-CMD-LOGIN-OPEN with its context).
export function handOffOf(failure: unknown): SignInHandOff | null {
  if (!sameCode(errorCode(failure), "E-CMD-LOGIN-OPEN")) return null;
  const context = (failure as { context?: { url?: unknown } | null }).context;
  return typeof context?.url === "string" ? { url: context.url, detail: errorMessage(failure) } : null;
}

export interface SessionState {
  status: SessionStatus;
  session: AuthSession | null;
  busy: boolean;
  // A sign-in started here waits for its result.
  waiting: boolean;
  handOff: SignInHandOff | null;
  signIn: () => Promise<void>;
  cancelSignIn: () => void;
  signOut: () => Promise<void>;
  avatar: (session: AuthSession) => Promise<string | null>;
}

const idle = async () => {};
const Ctx = createContext<SessionState>({
  status: "unauthed",
  session: null,
  busy: false,
  waiting: false,
  handOff: null,
  signIn: idle,
  cancelSignIn: () => {},
  signOut: idle,
  avatar: async () => null,
});

const tr = (key: string, o?: Record<string, unknown>) => translate(key, { ns: "auth", ...o });

// A failed account step in the interface's words; a library's own (English)
// text, such as the keyring's, goes behind "详情".
function failureToast(key: string, failure: unknown, foreign?: string): void {
  const parts = failureParts(failure);
  toast.error(tr(key, { message: parts.detail && foreign ? tr(foreign) : parts.text }), { detail: parts.detail });
}

export function SessionProvider({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<SessionStatus>(isDesktop ? "loading" : "unauthed");
  const [session, setSession] = useState<AuthSession | null>(null);
  const [busy, setBusy] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [handOff, setHandOff] = useState<SignInHandOff | null>(null);
  // Set while a sign-in started here waits for its result; a result at any
  // other time (a second window's, one after sign-out) is not ours.
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);

  const endWait = useCallback(() => {
    if (pending.current) clearTimeout(pending.current);
    pending.current = null;
    setBusy(false);
    setWaiting(false);
    setHandOff(null);
  }, []);

  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    callCommand("auth_get_session")
      .then((s) => {
        if (!live) return;
        const read = readSession(s);
        setSession(read);
        setStatus(read ? "authed" : "unauthed");
      })
      .catch((e) => {
        if (!live) return;
        setStatus("unauthed");
        // Reading the session only reads the keyring: its words are the keyring's.
        failureToast("session.readFailed", e, "session.keyringUnavailable");
      });
    let stop: (() => void) | null = null;
    listenAuthenticated<{ status?: string; session?: unknown; error?: unknown }>("auth://login-result", (p) => {
      if (!live || !pending.current) return;
      endWait();
      const read = p.status === "success" ? readSession(p.session) : null;
      if (read) {
        avatarCache.clear();
        setSession(read);
        setStatus("authed");
        toast.success(tr("session.signedIn"));
      } else {
        failureToast("session.signInFailed", p.error ?? p.status);
      }
    })
      .then((un) => (live ? (stop = un) : un()))
      .catch((e) => logError("subscribe login result failed", { error: errorMessage(e) }));
    return () => {
      live = false;
      stop?.();
      if (pending.current) clearTimeout(pending.current);
    };
  }, [endWait]);

  const signIn = useCallback(async () => {
    avatarCache.clear();
    if (pending.current) clearTimeout(pending.current);
    setBusy(true);
    setWaiting(true);
    setHandOff(null);
    const timer = setTimeout(() => {
      if (pending.current !== timer) return;
      endWait();
      toast.error(tr("session.signInTimeout"));
    }, LOGIN_WAIT_MS);
    pending.current = timer;
    try {
      await callCommand("auth_start_login");
    } catch (e) {
      if (pending.current !== timer) return;
      // No browser opened: the wait goes on for the address opened by hand.
      const given = handOffOf(e);
      if (given) setHandOff(given);
      else {
        endWait();
        failureToast("session.startFailed", e);
      }
    }
  }, [endWait]);

  const signOut = useCallback(async () => {
    endWait();
    setBusy(true);
    try {
      await callCommand("auth_logout");
      avatarCache.clear();
      setSession(null);
      setStatus("unauthed");
      toast.success(tr("session.signedOut"));
    } catch (e) {
      failureToast("session.signOutFailed", e);
    } finally {
      setBusy(false);
    }
  }, [endWait]);

  const avatar = useCallback(
    (s: AuthSession) => avatarCache.get(s.sub, s.picture, () => callCommand("auth_get_avatar")),
    [],
  );

  const value = useMemo<SessionState>(
    () => ({ status, session, busy, waiting, handOff, signIn, cancelSignIn: endWait, signOut, avatar }),
    [status, session, busy, waiting, handOff, signIn, endWait, signOut, avatar],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useSession(): SessionState {
  return useContext(Ctx);
}
