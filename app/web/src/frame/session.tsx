// The sign-in session at the root: asked for once, and again whenever the
// backend reports a sign-in result. The account screens build on it.
import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { isDesktop } from "./bridge";
import { callCommand } from "./commands";
import { errorMessage } from "./errors";
import { listenAuthenticated } from "./events";
import { logError } from "./log";

const Ctx = createContext<unknown>(null);

export function SessionProvider({ children }: { children: ReactNode }) {
  const [session, setSession] = useState<unknown>(null);
  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    const fetchSession = () =>
      callCommand("auth_get_session")
        .then((s) => live && setSession(s))
        .catch(() => {});
    void fetchSession();
    let stop: (() => void) | null = null;
    listenAuthenticated("auth://login-result", () => void fetchSession())
      .then((un) => (live ? (stop = un) : un()))
      .catch((e) => logError("subscribe login result failed", { error: errorMessage(e) }));
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return <Ctx.Provider value={session}>{children}</Ctx.Provider>;
}

export function useSession(): unknown {
  return useContext(Ctx);
}
