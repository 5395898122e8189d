// The root: language, theme and session providers, the toasts, and the start
// screen or the full workspace.
import { useEffect } from "react";
import { fetchAdminConfig } from "./frame/adminConfig";
import { isDesktop } from "./frame/bridge";
import { LibraryProvider, useLibrary } from "./frame/library";
import { LocaleProvider } from "./frame/locale";
import { SessionProvider } from "./frame/session";
import { StartScreen } from "./frame/StartScreen";
import { WorkspaceStoreProvider } from "./frame/store";
import { ThemeProvider } from "./frame/theme";
import { ToastArea } from "./frame/toasts";
import { UpdaterProvider } from "./frame/updater";
import { Workspace } from "./frame/Workspace";
import { useMigrationProgress } from "./screens/library/migration";

// Desktop start-up of the workspace: the migration events and the desktop
// configuration.
function useDesktopStartup() {
  useMigrationProgress();
  useEffect(() => {
    if (isDesktop) void fetchAdminConfig();
  }, []);
}

function Screens() {
  useDesktopStartup();
  const library = useLibrary();
  return library.loaded ? (
    <UpdaterProvider>
      <Workspace />
    </UpdaterProvider>
  ) : (
    <StartScreen />
  );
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
