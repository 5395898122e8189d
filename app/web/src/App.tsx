// The root: language, theme and session providers, the toasts, and the start
// screen or the full workspace.
import { useEffect } from "react";
import { fetchAdminConfig } from "./frame/adminConfig";
import { isDesktop } from "./frame/bridge";
import { errorMessage } from "./frame/errors";
import { listenAuthenticated } from "./frame/events";
import { LibraryProvider, useLibrary } from "./frame/library";
import { LocaleProvider } from "./frame/locale";
import { logError } from "./frame/log";
import { SessionProvider } from "./frame/session";
import { moveLibraryEntries } from "./frame/settings";
import { StartScreen } from "./frame/StartScreen";
import { WorkspaceStoreProvider } from "./frame/store";
import { ThemeProvider } from "./frame/theme";
import { ToastArea } from "./frame/toasts";
import { Workspace } from "./frame/Workspace";

interface MigrateProgress {
  status: "started" | "completed" | "failed";
  oldPath?: string;
  newPath?: string;
}

// Desktop start-up of the workspace: the migration events and the desktop
// configuration.
function useDesktopStartup() {
  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    let stop: (() => void) | null = null;
    listenAuthenticated<MigrateProgress>("library://migrate-progress", (e) => {
      if (e.status === "completed" && e.oldPath && e.newPath) moveLibraryEntries(e.oldPath, e.newPath);
    })
      .then((un) => (live ? (stop = un) : un()))
      .catch((e) => logError("subscribe migrate progress failed", { error: errorMessage(e) }));
    void fetchAdminConfig();
    return () => {
      live = false;
      stop?.();
    };
  }, []);
}

function Screens() {
  useDesktopStartup();
  const library = useLibrary();
  return library.loaded ? <Workspace /> : <StartScreen />;
}

export function App() {
  return (
    <LocaleProvider>
      <ThemeProvider>
        <SessionProvider>
          <ToastArea />
          <LibraryProvider>
            <WorkspaceStoreProvider>
              <Screens />
            </WorkspaceStoreProvider>
          </LibraryProvider>
        </SessionProvider>
      </ThemeProvider>
    </LocaleProvider>
  );
}
