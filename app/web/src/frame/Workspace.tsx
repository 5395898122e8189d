// The full workspace: banner, toolbar, the three panes or their sheets, the
// bottom bar, and the overlays that belong to no one screen.
import { useCallback, useEffect, useRef, useState } from "react";
import { AnalysisView } from "../screens/analysis/AnalysisView";
import { HandoutOverlay } from "../screens/handout/HandoutEntry";
import { OpeningBanner, SkipBanner, Utf8Banner, useOpening } from "../screens/library/Banners";
import { CreateDialog } from "../screens/library/CreateDialog";
import { InfoDialog } from "../screens/library/InfoDialog";
import { Switcher } from "../screens/library/Switcher";
import { NotificationBanner } from "../screens/settings/NotificationBanner";
import { ConsentBar } from "../screens/privacy/ConsentBar";
import { CrashDialog } from "../screens/privacy/CrashDialog";
import { SettingsDialog } from "../screens/settings/SettingsDialog";
import { FilterPanel } from "../screens/browser/FilterPanel";
import { QuestionList, TagsView } from "../screens/browser/QuestionList";
import { BrowserProvider, useBrowser } from "../screens/browser/state";
import { BasketButton, FilterButton, SearchBox, SortMenu, TypeSelect, ViewSwitch } from "../screens/browser/Toolbar";
import { NewQuestionDialog } from "../screens/structured/NewQuestionDialog";
import { InboxView } from "../screens/inbox/InboxView";
import { InboxInspector, ReviewRunScreen } from "../screens/inbox/Review";
import { InboxProvider, useInbox } from "../screens/inbox/state";
import { ImportProvider } from "../screens/import/ImportArea";
import { ImportMenu } from "../screens/import/ImportMenu";
import { WhiteboardHost } from "../screens/whiteboard/Whiteboard";
import { ConflictButton, DeletionsButton } from "../screens/conflicts/ToolbarButtons";
import { DetailPanel } from "../screens/editor/DetailPanel";
import { FolderPickerHost } from "../screens/folders/FolderPicker";
import { FolderTree } from "../screens/folders/FolderTree";
import { QuestionEditor } from "../screens/editor/QuestionEditor";
import { AiResultDialog } from "../screens/ai/ActionRunner";
import { RagPanel } from "../screens/ai/RagPanel";
import { BasketDrawer } from "../screens/composer/BasketDrawer";
import { Composer } from "../screens/composer/Composer";
import { useT } from "../texts/react";
import { BottomBar } from "./BottomBar";
import { ContextMenuArea } from "./ContextMenu";
import { BlockingDialog, CrashPage } from "./ErrorDisplay";
import { registerEscape } from "./escape";
import { isDesktop } from "./bridge";
import { useDevMode } from "./devMode";
import { useLibrary } from "./library";
import { PANE_LIMITS, panesFor, toggleTarget, useWidthClass } from "./layout";
import { OfflineBanner } from "./OfflineBanner";
import { PaneGroup } from "./Panes";
import {
  BOTTOM_PINNED,
  LEFT_PINNED,
  PANES,
  RIGHT_PINNED,
  SIDEBAR_HIDDEN,
  read,
  useSetting,
  write,
  type ContextItem,
  type PaneSizes,
} from "./settings";
import { Sheet } from "./Sheet";
import { focusSearchBox, useShortcuts, useListView, nextView } from "./useShortcuts";
import { useWorkspace, type SelectionKind } from "./store";
import { useTheme } from "./theme";

const SIDEBAR_KINDS: readonly SelectionKind[] = [
  "all",
  "unchaptered",
  "random",
  "inbox",
  "analysis",
  "tags",
  "community",
  "trash",
];

function Sidebar({ onChosen }: { onChosen?: () => void }) {
  const t = useT();
  const { view, choose } = useWorkspace();
  const [hidden] = useSetting(SIDEBAR_HIDDEN);
  const { facets } = useBrowser();
  const inbox = useInbox();
  const counts: Partial<Record<SelectionKind, number>> = {
    all: inbox.libraryCount ?? facets.counts.all,
    inbox: inbox.count,
    unchaptered: facets.counts.unchaptered,
    trash: facets.counts.trash,
    tags: facets.tags.length,
  };
  return (
    <div className="lr-sidebar-column">
    <nav className="lr-sidebar" aria-label={t("sidebar.navLabel")}>
      {SIDEBAR_KINDS.filter((k) => k === "all" || !(hidden as string[]).includes(k)).map((kind) => (
        <button
          key={kind}
          type="button"
          className="lr-sidebar-entry"
          aria-current={view.selection.kind === kind ? "page" : undefined}
          onClick={() => {
            choose({ kind });
            onChosen?.();
          }}
        >
          <span>{t("sidebar." + kind)}</span>
          {counts[kind] !== undefined && <span className="lr-sidebar-count">{counts[kind]}</span>}
        </button>
      ))}
    </nav>
    {isDesktop && <FolderTree />}
    </div>
  );
}

function MainPane() {
  const t = useT();
  const { view } = useWorkspace();
  if (view.selection.kind === "community")
    return (
      <div className="lr-placeholder">
        <span aria-hidden className="lr-placeholder-icon">
          🌐
        </span>
        <p>{t("sidebar.communityPlaceholder")}</p>
      </div>
    );
  if (view.selection.kind === "tags") return <TagsView />;
  if (view.selection.kind === "analysis") return <AnalysisView />;
  if (view.selection.kind === "inbox") return <InboxView />;
  return <QuestionList />;
}

function Inspector({ onClose }: { onClose: () => void }) {
  const t = useT("library");
  const { view, setEditing } = useWorkspace();
  const inbox = view.selection.kind === "inbox";
  if (!inbox) return <DetailPanel onEdit={(r) => setEditing(r.id)} onClose={onClose} />;
  return (
    <InboxInspector
      empty={
        <div className="lr-inspector-empty">
          <h2>{t("inspectorEmpty.inboxTitle")}</h2>
          <p className="lr-muted">{t("inspectorEmpty.inboxHint")}</p>
        </div>
      }
    />
  );
}

function Toolbar({ onToggleLeft, onToggleRight }: { onToggleLeft: () => void; onToggleRight: () => void }) {
  const t = useT();
  return (
    <header className="lr-toolbar">
      <button type="button" className="lr-icon-button" aria-label={t("toolbar.toggleLeft")} onClick={onToggleLeft}>
        ◧
      </button>
      {isDesktop && <Switcher />}
      <SearchBox />
      <FilterButton />
      <TypeSelect />
      <SortMenu />
      <ViewSwitch />
      <div className="lr-toolbar-fill" />
      <ImportMenu />
      {isDesktop && <ConflictButton />}
      {isDesktop && <DeletionsButton />}
      <BasketButton />
      <button type="button" className="lr-icon-button" aria-label={t("toolbar.toggleRight")} onClick={onToggleRight}>
        ◨
      </button>
    </header>
  );
}

function defaultSizes(): PaneSizes {
  return { sidebar: PANE_LIMITS.sidebar.size, inspector: PANE_LIMITS.inspector.size };
}

export function Workspace() {
  const t = useT();
  const store = useWorkspace();
  const { overlays, setOverlay, view, setSelectedId, choose } = store;
  const library = useLibrary();
  const opening = useOpening();
  const theme = useTheme();
  const width = useWidthClass();
  // Read once when the full workspace appears; every screen shares it.
  useDevMode();
  const [leftPinned] = useSetting(LEFT_PINNED);
  const [rightPinned] = useSetting(RIGHT_PINNED);
  const [bottomPinned] = useSetting(BOTTOM_PINNED);
  const [hidden] = useSetting(SIDEBAR_HIDDEN);
  const [sizes, setSizes] = useState<PaneSizes>(() => read(PANES) ?? defaultSizes());
  const [open, setOpen] = useState(() => panesFor(width, leftPinned, rightPinned));
  const [listView, setListView] = useListView();

  // A change of width class or pins decides the panes anew; the user's own
  // collapse or resize lasts until then.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setOpen(panesFor(width, leftPinned, rightPinned));
  }, [width, leftPinned, rightPinned]);

  useEffect(() => {
    if (width === "wide") {
      setOverlay("leftSheet", false);
      setOverlay("rightSheet", false);
    }
  }, [width, setOverlay]);

  const sheetsForSelection = width !== "wide" && !rightPinned;
  useEffect(() => {
    if (sheetsForSelection) setOverlay("rightSheet", view.selectedId !== null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [view.selectedId]);

  // A hidden entry cannot stay selected.
  useEffect(() => {
    if ((hidden as string[]).includes(view.selection.kind)) choose({ kind: "all" });
  }, [hidden, view.selection.kind, choose]);

  useEffect(() => registerEscape(() => setSelectedId(null), true), [setSelectedId]);

  const toggleLeft = useCallback(() => {
    if (toggleTarget(width, leftPinned) === "pane") setOpen((o) => ({ ...o, sidebar: !o.sidebar }));
    else setOverlay("leftSheet", (v) => !v);
  }, [width, leftPinned, setOverlay]);
  const toggleRight = useCallback(() => {
    if (toggleTarget(width, rightPinned) === "pane") setOpen((o) => ({ ...o, inspector: !o.inspector }));
    else if (overlays.rightSheet) closeRightSheet();
    else setOverlay("rightSheet", true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [width, rightPinned, overlays.rightSheet, setOverlay]);
  const closeRightSheet = useCallback(() => {
    setOverlay("rightSheet", false);
    setSelectedId(null);
  }, [setOverlay, setSelectedId]);
  const closeLeftSheet = useCallback(() => setOverlay("leftSheet", false), [setOverlay]);

  useShortcuts({
    focusSearch: focusSearchBox,
    viewList: () => setListView("list"),
    viewCard: () => setListView("card"),
    viewWaterfall: () => setListView("waterfall"),
    viewCompact: () => setListView("compact"),
    toggleBasket: () => setOverlay("basket", (v) => !v),
    openSettings: () => setOverlay("settings", true),
  });

  const run = (item: ContextItem) => {
    if (item === "reload" && library.path) void library.open(library.path);
    else if (item === "view-toggle") setListView(nextView(listView));
    else if (item === "toggle-left") toggleLeft();
    else if (item === "toggle-right") toggleRight();
    else if (item === "toggle-theme") theme.toggle();
    else if (item === "settings") setOverlay("settings", true);
    else if (item === "create") setOverlay("newQuestion", true);
  };
  const available = (item: ContextItem) =>
    item === "create" ? isDesktop && library.loaded : item === "reload" ? !isDesktop || !!library.path : true;

  return (
    <BrowserProvider>
    <InboxProvider>
    <ImportProvider>
    <ContextMenuArea className="lr-workspace-root" run={run} available={available}>
      <main className="lr-workspace" aria-label={t("workspaceLabel")} data-width={width}>
        <h1 className="lr-visually-hidden">{t("workspaceLabel")}</h1>
        <OfflineBanner />
        <NotificationBanner />
        <ConsentBar />
        <CrashDialog />
        <Toolbar onToggleLeft={toggleLeft} onToggleRight={toggleRight} />
        {overlays.filterBar && <FilterPanel />}
        <OpeningBanner opening={opening} />
        <SkipBanner />
        <Utf8Banner />
        <PaneGroup
          waiting={opening !== null}
          sizes={sizes}
          open={open}
          onResize={setSizes}
          onResizeEnd={() => write(PANES, sizes)}
          sidebar={<Sidebar />}
          main={<MainPane />}
          inspector={<Inspector onClose={() => setSelectedId(null)} />}
        />
        {bottomPinned && <BottomBar />}
      </main>
      {overlays.leftSheet && (
        <Sheet side="left" title={t("sheet.left")} width={280} onClose={closeLeftSheet}>
          <Sidebar onChosen={closeLeftSheet} />
        </Sheet>
      )}
      {overlays.rightSheet && (
        <Sheet side="right" title={t("sheet.right")} width={420} onClose={closeRightSheet}>
          <Inspector onClose={closeRightSheet} />
        </Sheet>
      )}
      <QuestionEditor />
      <FolderPickerHost />
      {overlays.basket && <BasketDrawer />}
      {overlays.composer && <Composer key={library.path ?? ""} />}
      {overlays.create && <CreateDialog />}
      {overlays.metaDialog && <InfoDialog />}
      {overlays.settings && <SettingsDialog />}
      <AiResultDialog />
      <RagPanel />
      <HandoutOverlay />
      {overlays.newQuestion && <NewQuestionDialog onClose={() => setOverlay("newQuestion", false)} />}
      <WhiteboardHost />
      <BlockingDialog />
      <ReviewRunScreen />
      <CrashPage />
    </ContextMenuArea>
    </ImportProvider>
    </InboxProvider>
    </BrowserProvider>
  );
}
