// The settings dialog: every preference of the interface, one tab each, in a
// modal with the tab list on the left.
import { useCallback, useState } from "react";
import { useDevMode } from "../../frame/devMode";
import { useLibrary } from "../../frame/library";
import { useSession } from "../../frame/session";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import { AiSettings } from "../ai/AiSettings";
import { CardSettings } from "../browser/CardSettings";
import { Dialog } from "../library/Dialog";
import { MediaTab, SnapshotPanel } from "../library/Maintenance";
import { NoLibrary } from "../library/NoLibrary";
import { OcrSettings } from "../ocr/OcrSettings";
import { PluginsTab } from "../plugins/PluginsTab";
import { AboutTab, AppearanceTab, DevModeSwitch, DeveloperTab, NotificationsTab } from "./AppTabs";
import { ContextMenuTab, LayoutTab, ShortcutsTab, SidebarTab } from "./DisplayTabs";
import { openingTab, shownTab, visibleTabs, type Tab } from "./model";
import { AccountSlot, PrivacySlot } from "./Slots";
import "./settings.css";

function AiTab() {
  const t = useT("settings");
  const library = useLibrary();
  if (!library.path || !library.loaded) return <NoLibrary feature={t("tabs.ai")} />;
  return <AiSettings />;
}

function TabContent({ tab }: { tab: Tab }) {
  switch (tab) {
    case "account":
      return <AccountSlot />;
    case "appearance":
      return <AppearanceTab />;
    case "card":
      return <CardSettings />;
    case "sidebar":
      return <SidebarTab />;
    case "layout":
      return <LayoutTab />;
    case "ctxmenu":
      return <ContextMenuTab />;
    case "shortcuts":
      return <ShortcutsTab />;
    case "media":
      return <MediaTab />;
    case "ai":
      return <AiTab />;
    case "notifications":
      return <NotificationsTab />;
    case "ocr":
      return <OcrSettings />;
    case "developer":
      return <DeveloperTab />;
    case "plugins":
      return <PluginsTab />;
    case "privacy":
      return <PrivacySlot />;
    case "advanced":
      return (
        <>
          <DevModeSwitch />
          <SnapshotPanel />
        </>
      );
    case "about":
      return <AboutTab />;
  }
}

export function SettingsDialog() {
  const t = useT("settings");
  const { setOverlay } = useWorkspace();
  const signedIn = useSession().session != null;
  const devMode = useDevMode();
  const [chosen, setChosen] = useState<Tab>(() => openingTab(signedIn));
  const tab = shownTab(chosen, devMode.enabled);
  const close = useCallback(() => setOverlay("settings", false), [setOverlay]);
  return (
    <Dialog title={t("dialog.title")} description={t("dialog.description")} onClose={close} width={920}>
      <div className="lr-settings">
        <nav aria-label={t("dialog.nav")} className="lr-settings-nav">
          <div role="tablist" aria-orientation="vertical">
            {visibleTabs(devMode.enabled).map((k) => (
              <button key={k} type="button" role="tab" aria-selected={tab === k} data-lr-tab={k} onClick={() => setChosen(k)}>
                {t("tabs." + k)}
              </button>
            ))}
          </div>
        </nav>
        <div role="tabpanel" className="lr-settings-panel" data-lr-panel={tab}>
          <h3>{tab === "about" ? t("about.title") : t("tabs." + tab)}</h3>
          <TabContent tab={tab} />
        </div>
      </div>
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" onClick={close}>
          {t("dialog.close")}
        </button>
      </div>
    </Dialog>
  );
}
