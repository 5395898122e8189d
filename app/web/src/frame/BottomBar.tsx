// The 28-pixel line at the foot of the workspace: the error button and the
// library and selection modules on the left; the status badges and the help
// menu on the right.
import { useEffect, useRef, useState } from "react";
import { RagTrigger } from "../screens/ai/RagPanel";
import { useBrowser } from "../screens/browser/state";
import { useInbox } from "../screens/inbox/state";
import { KIND_LABELS } from "../screens/question/record";
import { useT } from "../texts/react";
import { formatNumber } from "../texts/format";
import { isDesktop } from "./bridge";
import { callCommand } from "./commands";
import { toAppError } from "./errors";
import { useLibrary } from "./library";
import { ErrorButton } from "./NotificationCenter";
import { reportError } from "./report";
import { BOTTOMBAR_HIDDEN, useSetting } from "./settings";
import { useWorkspace } from "./store";
import { useDismiss } from "./useDismiss";
import { flagged, useUpdater, type UpdateState } from "./updater";

export function BottomBar() {
  const [hidden] = useSetting(BOTTOMBAR_HIDDEN);
  const shown = (m: (typeof hidden)[number]) => !hidden.includes(m);
  return (
    <footer className="lr-bottombar">
      <div className="lr-bottombar-group">
        <ErrorButton />
        {shown("library-stats") && <LibraryStats />}
        {shown("selected-question") && <SelectedQuestion />}
      </div>
      <div className="lr-bottombar-group">
        {shown("status-badges") && isDesktop && <StatusBadges />}
        <RagTrigger />
        <HelpMenu />
      </div>
    </footer>
  );
}

// The library's name and size and the size of the list in view (the
// browser's list, or in the inbox the inbox's); the counts are those the
// sidebar shows, so they follow every change the lists follow.
function LibraryStats() {
  const t = useT();
  const { meta } = useLibrary();
  const browser = useBrowser();
  const inbox = useInbox();
  const { view } = useWorkspace();
  if (!meta?.name) return null;
  const inView = view.selection.kind === "inbox" ? inbox.count : (browser.ids?.length ?? 0);
  return (
    <span className="lr-bottombar-text" data-module="library-stats">
      {t("bottomBar.libraryStats", {
        name: meta.name,
        count: formatNumber(inbox.libraryCount ?? browser.facets.counts.all),
        viewCount: formatNumber(inView),
      })}
    </span>
  );
}

function SelectedQuestion() {
  const t = useT();
  const { view } = useWorkspace();
  const browser = useBrowser();
  const id = view.selectedId;
  const q = id ? browser.records.get(id) : undefined;
  if (!id || !q) return null;
  const at = browser.ids?.indexOf(id) ?? -1;
  // Characters as the editor counts them: UTF-16 code units of the source.
  const values = { id, kind: KIND_LABELS[q.kind], charCount: formatNumber(q.raw.length) };
  return (
    <span className="lr-bottombar-text" data-module="selected-question">
      {at >= 0
        ? t("bottomBar.selectedInView", { ...values, index: at + 1, total: browser.ids?.length ?? 0 })
        : t("bottomBar.selected", values)}
    </span>
  );
}

// Polls while shown, at once and every 5 s; answers for another library or
// after the badge went are dropped, failures keep the last display.
function usePoll(libPath: string | null, poll: (libPath: string, live: () => boolean) => Promise<void>) {
  useEffect(() => {
    if (!libPath) return;
    let live = true;
    const run = () => void poll(libPath, () => live).catch(() => {});
    run();
    const timer = setInterval(run, 5000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [libPath, poll]);
}

const pollMcp = (set: (n: number | null) => void) => async (libPath: string, live: () => boolean) => {
  const s = await callCommand("mcp_get_settings", { libPath });
  if (!live()) return;
  if (s?.enabled !== true) return set(null);
  const count = await callCommand("mcp_call_count", { libPath });
  if (live()) set(Number(count) || 0);
};

// Null while no server runs.
type RestBadge = null | { kind: "other"; libPath: string } | { kind: "this"; since: string | null; count: number };

const pollRest = (set: (b: RestBadge) => void) => async (libPath: string, live: () => boolean) => {
  const [settings, status] = await Promise.all([
    callCommand("http_api_get_settings", { libPath }),
    callCommand("http_api_status", {}),
  ]);
  if (!live()) return;
  if (!status?.lib_path) return set(null);
  if (status.lib_path !== libPath) return set({ kind: "other", libPath: status.lib_path });
  const count = await callCommand("http_api_call_count", { libPath });
  if (live()) set({ kind: "this", since: settings?.enabled_at ?? null, count: Number(count) || 0 });
};

export function runningTime(enabledAt: string | null, now: number): string | null {
  if (!enabledAt) return null;
  const at = Date.parse(enabledAt);
  if (Number.isNaN(at)) return null;
  const minutes = Math.max(0, Math.floor((now - at) / 60000));
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

function StatusBadges() {
  const t = useT();
  const { path } = useLibrary();
  const [mcp, setMcp] = useState<number | null>(null);
  const [rest, setRest] = useState<RestBadge>(null);
  const [closing, setClosing] = useState(false);
  const mcpPoll = useRef(pollMcp(setMcp)).current;
  const restPoll = useRef(pollRest(setRest)).current;
  usePoll(path, mcpPoll);
  usePoll(path, restPoll);
  const close = async (libPath: string) => {
    setClosing(true);
    try {
      await callCommand("http_api_set_enabled", { libPath, enabled: false });
    } catch (e) {
      reportError(toAppError(e));
    } finally {
      setClosing(false);
      if (path) void restPoll(path, () => true).catch(() => {});
    }
  };
  return (
    <>
      {mcp !== null && <span className="lr-status lr-status-amber">{t("bottomBar.mcpEnabled", { count: mcp })}</span>}
      {rest?.kind === "other" && (
        <span className="lr-status lr-status-red">
          {t("bottomBar.restOther")}
          <button type="button" className="lr-link" disabled={closing} onClick={() => void close(rest.libPath)}>
            {t("bottomBar.closeNow")}
          </button>
        </span>
      )}
      {rest?.kind === "this" && path && (
        <span className="lr-status lr-status-amber">
          {t("bottomBar.restEnabled")}
          {runningTime(rest.since, Date.now()) && " " + runningTime(rest.since, Date.now())}
          {t("bottomBar.restCalls", { count: rest.count })}
          <button type="button" className="lr-link" disabled={closing} onClick={() => void close(path)}>
            {t("bottomBar.closeNow")}
          </button>
        </span>
      )}
    </>
  );
}

// The maker's pages and address; configuration of the build.
export const HELP_PAGE = "https://lorvix.app/help";
export const PRIVACY_PAGE = "https://lorvix.app/privacy";
export const SUPPORT_ADDRESS = "support@lorvix.app";

// The status text the help button adds while the state asks for attention.
function flagText(t: ReturnType<typeof useT>, state: UpdateState): string {
  switch (state.kind) {
    case "install-error":
      return t("helpMenu.installFailed");
    case "relaunch-error":
      return t("helpMenu.relaunchFailed");
    default:
      return t("helpMenu.restartToUpdate");
  }
}

function UpdateEntry({ onClick }: { onClick: () => void }) {
  const t = useT();
  const { state } = useUpdater();
  if (state.kind === "downloading") {
    return (
      <div className="lr-update-progress" role="status">
        <span className="lr-spinner" aria-hidden="true" />
        <span>{t("helpMenu.downloading", { version: state.version })}</span>
        {state.pct > 0 && <span className="lr-update-pct">{state.pct}%</span>}
        <div
          className={"lr-progress" + (state.pct > 0 ? "" : " lr-progress-pulse")}
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={state.pct > 0 ? state.pct : undefined}
        >
          <div className="lr-progress-fill" style={state.pct > 0 ? { width: `${state.pct}%` } : undefined} />
        </div>
      </div>
    );
  }
  if (
    state.kind === "downloaded" ||
    state.kind === "installing" ||
    state.kind === "ready" ||
    state.kind === "install-error" ||
    state.kind === "relaunch-error"
  ) {
    const label =
      state.kind === "installing"
        ? t("helpMenu.installing", { version: state.version })
        : state.kind === "install-error"
          ? t("helpMenu.installFailed")
          : state.kind === "relaunch-error"
            ? t("helpMenu.relaunchFailed")
            : t("helpMenu.restartToUpdate");
    return (
      <button
        type="button"
        role="menuitem"
        className="lr-menu-item lr-update-button"
        disabled={state.kind === "installing"}
        onClick={onClick}
      >
        {state.kind === "installing" && <span className="lr-spinner" aria-hidden="true" />}
        <span>{label}</span>
        {(state.kind === "downloaded" || state.kind === "ready") && (
          <span className="lr-muted lr-update-version">{"v" + state.version}</span>
        )}
      </button>
    );
  }
  const status =
    state.kind === "checking"
      ? t("helpMenu.checking")
      : state.kind === "up-to-date"
        ? t("helpMenu.upToDate")
        : state.kind === "unsupported"
          ? t("helpMenu.unsupported")
          : state.kind === "error"
            ? state.stage === "download"
              ? t("helpMenu.downloadFailed")
              : t(state.cause === "unreachable" ? "helpMenu.checkUnreachable" : "helpMenu.checkFailed")
            : null;
  return (
    <button type="button" role="menuitem" className="lr-menu-item lr-update-button" onClick={onClick}>
      <span>{t("helpMenu.checkUpdate")}</span>
      {status && <span className="lr-muted lr-update-status">{status}</span>}
    </button>
  );
}

function HelpMenu() {
  const t = useT();
  const { setOverlay } = useWorkspace();
  const { state, smartClick, appVersion: version } = useUpdater();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useDismiss(open, root, () => setOpen(false));

  const doc = (action: "help" | "privacy", page: string) => {
    setOpen(false);
    if (!isDesktop) {
      window.open(page, "_blank", "noopener");
      return;
    }
    callCommand("open_doc_url", { action }).catch((e) => reportError(toAppError(e)));
  };
  const subject = "Lorvix feedback" + (version ? ` v${version}` : "");
  const dot = flagged(state);
  return (
    <div className="lr-helpmenu" ref={root}>
      <button type="button" className="lr-help-button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {dot && <span className="lr-update-dot" aria-hidden="true" />}
        {t("helpMenu.button") + (dot ? " · " + flagText(t, state) : "")}
      </button>
      {open && (
        <div role="menu" className="lr-popover lr-help-popover">
          <div className="lr-help-head">
            <strong>{t("helpMenu.product")}</strong>
            <span className="lr-muted">
              {!isDesktop ? t("helpMenu.devBuild") : version ? "v" + version : t("helpMenu.versionUnknown")}
            </span>
          </div>
          <button type="button" role="menuitem" className="lr-menu-item" onClick={() => doc("help", HELP_PAGE)}>
            {t("helpMenu.docs")}
          </button>
          <a
            role="menuitem"
            className="lr-menu-item"
            href={`mailto:${SUPPORT_ADDRESS}?subject=${encodeURIComponent(subject)}`}
            onClick={() => setOpen(false)}
          >
            {t("helpMenu.feedback")}
          </a>
          <button type="button" role="menuitem" className="lr-menu-item" onClick={() => doc("privacy", PRIVACY_PAGE)}>
            {t("helpMenu.privacy")}
          </button>
          {isDesktop && (
            <UpdateEntry
              onClick={() => {
                setOpen(false);
                smartClick();
              }}
            />
          )}
          <button
            type="button"
            role="menuitem"
            className="lr-menu-item"
            onClick={() => {
              setOpen(false);
              setOverlay("settings", true);
            }}
          >
            {t("helpMenu.preferences")}
          </button>
        </div>
      )}
    </div>
  );
}
