// The application's update state, shared by the help menu and the about tab:
// one check when the full workspace first appears, the download with its
// progress, the install and the relaunch, each through the window shell.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { bridge, isDesktop } from "./bridge";
import { callCommand } from "./commands";
import { errorCode, errorMessage } from "./errors";
import { notify } from "./notify";
import { appVersion } from "./shell";
import { useT } from "../texts/react";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "up-to-date" }
  | { kind: "downloading"; pct: number; version: string }
  | { kind: "downloaded"; version: string }
  | { kind: "installing"; version: string }
  | { kind: "ready"; version: string }
  | { kind: "install-error"; version: string }
  | { kind: "relaunch-error"; version: string }
  // This build carries no update service: it never updates itself.
  | { kind: "unsupported" }
  // `cause` of a failed check: nothing answered, or the answer was unusable.
  | { kind: "error"; stage: "check" | "download"; cause?: "unreachable" | "refused" };

export interface Updater {
  state: UpdateState;
  checkNow(): Promise<void>;
  relaunch(version: string): Promise<void>;
  smartClick(): void;
  appVersion: string | null;
}

// What the shell's check answers for an update; `rid` names it in the later calls.
interface FoundUpdate {
  rid: number;
  version: string;
}

export const DOWNLOAD_EVENT = "updater://download";

// The state a failed check leaves, by the failure's code.
export function checkFailure(failure: unknown): UpdateState {
  const code = errorCode(failure);
  if (code === "E-EXT-UPDATER-NOT-CONFIGURED") return { kind: "unsupported" };
  return { kind: "error", stage: "check", cause: code === "E-EXT-UPDATER-UNREACHABLE" ? "unreachable" : "refused" };
}

// The percentage after `done` of `total` bytes: 0 while the total is unknown.
export function downloadPct(done: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}

// What the smart click does in `state`.
export function smartAction(state: UpdateState): "relaunch" | "install" | "none" | "check" {
  switch (state.kind) {
    case "ready":
    case "relaunch-error":
      return "relaunch";
    case "downloaded":
    case "install-error":
      return "install";
    case "checking":
    case "downloading":
    case "installing":
      return "none";
    default:
      return "check";
  }
}

// Whether the help button carries a dot and a status text.
export function flagged(state: UpdateState): boolean {
  return ["downloaded", "ready", "install-error", "relaunch-error"].includes(state.kind);
}

const messageOf = (e: unknown) => errorMessage(e);

const Context = createContext<Updater | null>(null);

export function UpdaterProvider({ children }: { children: ReactNode }) {
  const t = useT("settings");
  const [state, setState] = useState<UpdateState>({ kind: "idle" });
  const [version, setVersion] = useState<string | null>(null);
  const checking = useRef(false);
  const installing = useRef(false);
  const downloaded = useRef<FoundUpdate | null>(null);
  const current = useRef(state);
  current.current = state;

  useEffect(() => {
    void appVersion().then(setVersion);
  }, []);

  const download = useCallback(
    async (found: FoundUpdate) => {
      setState({ kind: "downloading", pct: 0, version: found.version });
      let total = 0;
      let done = 0;
      const unlisten = await bridge().listen(DOWNLOAD_EVENT, (e) => {
        const p = e.payload as { event?: string; data?: { contentLength?: number; chunkLength?: number } } | null;
        if (!p || typeof p !== "object") return;
        if (p.event === "Started") total = Number(p.data?.contentLength) || 0;
        if (p.event === "Progress") {
          done += Number(p.data?.chunkLength) || 0;
          setState({ kind: "downloading", pct: downloadPct(done, total), version: found.version });
        }
      });
      try {
        await bridge().invoke("plugin:updater|download", { rid: found.rid });
      } catch (e) {
        console.warn("[updater] download failed", messageOf(e));
        setState({ kind: "error", stage: "download" });
        return;
      } finally {
        void unlisten().catch(() => {});
      }
      downloaded.current = found;
      setState({ kind: "downloaded", version: found.version });
      void notify("updates", t("notifications.updateTitle"), t("notifications.updateBody", { version: found.version }));
    },
    [t],
  );

  const checkNow = useCallback(async () => {
    if (checking.current) return;
    checking.current = true;
    setState({ kind: "checking" });
    downloaded.current = null;
    try {
      let found: unknown;
      try {
        found = await bridge().invoke("plugin:updater|check");
      } catch (e) {
        const failed = checkFailure(e);
        if (failed.kind === "error") console.warn("[updater] check failed", messageOf(e));
        setState(failed);
        return;
      }
      const update = found as FoundUpdate | null;
      if (!update || typeof update.rid !== "number") {
        setState({ kind: "up-to-date" });
        return;
      }
      await download({ rid: update.rid, version: String(update.version) });
    } finally {
      checking.current = false;
    }
  }, [download]);

  const install = useCallback(async () => {
    if (installing.current) return;
    const found = downloaded.current;
    if (!found) {
      setState({ kind: "error", stage: "check" });
      return;
    }
    installing.current = true;
    setState({ kind: "installing", version: found.version });
    try {
      try {
        await callCommand("auth_prepare_for_update");
      } catch (e) {
        console.warn("[updater] could not prepare the sign-in for the update", messageOf(e));
      }
      try {
        await bridge().invoke("plugin:updater|install", { rid: found.rid });
      } catch (e) {
        console.warn("[updater] install failed", messageOf(e));
        setState({ kind: "install-error", version: found.version });
        return;
      }
      downloaded.current = null;
      setState({ kind: "ready", version: found.version });
    } finally {
      installing.current = false;
    }
  }, []);

  const relaunch = useCallback(async (v: string) => {
    try {
      await bridge().invoke("plugin:process|restart");
    } catch (e) {
      console.warn("[updater] relaunch failed", messageOf(e));
      setState({ kind: "relaunch-error", version: v });
    }
  }, []);

  const smartClick = useCallback(() => {
    const s = current.current;
    switch (smartAction(s)) {
      case "relaunch":
        void relaunch((s as { version: string }).version);
        break;
      case "install":
        void install();
        break;
      case "check":
        void checkNow();
        break;
      case "none":
        break;
    }
  }, [checkNow, install, relaunch]);

  // One check when the full workspace first appears; none in the demo.
  const checkedOnce = useRef(false);
  useEffect(() => {
    if (!isDesktop || checkedOnce.current) return;
    checkedOnce.current = true;
    void checkNow();
  }, [checkNow]);

  const value = useMemo(
    () => ({ state, checkNow, relaunch, smartClick, appVersion: version }),
    [state, checkNow, relaunch, smartClick, version],
  );
  return <Context.Provider value={value}>{children}</Context.Provider>;
}

export function useUpdater(): Updater {
  const u = useContext(Context);
  if (!u) throw new Error("useUpdater outside UpdaterProvider");
  return u;
}
