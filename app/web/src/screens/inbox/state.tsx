// The inbox of the open library: its items, re-read whenever the library,
// its loaded flag or the revision changes, and the review run. Anything that
// stages or changes a candidate raises the revision (`useInboxRevision`).
// A list belongs to the library it was read from: another library's items
// are never shown, and one whose inbox cannot be read shows none, with why.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { toast } from "../../frame/toasts";
import type { InboxItem } from "../../frame/wire";
import { translate } from "../../texts/catalogue";
import type { ReviewRun } from "./run";

export interface InboxValue {
  items: readonly InboxItem[];
  // Why the open library's inbox could not be read; null when it was.
  unreadable: string | null;
  // Raised to read the list again.
  revision: number;
  bump: () => void;
  // Reads the list again, then selects what `pick` chooses from it unless
  // something was selected meanwhile.
  bumpThenSelect: (pick: (items: readonly InboxItem[]) => string | null) => void;
  selected: string | null;
  select: (id: string | null) => void;
  run: ReviewRun | null;
  setRun: (r: ReviewRun | null | ((old: ReviewRun | null) => ReviewRun | null)) => void;
  // The review pane's action is running: the selection holds still.
  busy: boolean;
  setBusy: (b: boolean) => void;
  // A saved edit of a candidate's text, shown on its card without a new read.
  edited: (itemId: string, tex: string) => void;
}

const Ctx = createContext<InboxValue | null>(null);

const NONE: readonly InboxItem[] = [];

interface Listed {
  path: string | null;
  items: readonly InboxItem[];
  error: string | null;
}

export function InboxProvider({ children }: { children: ReactNode }) {
  const library = useLibrary();
  const store = useWorkspace();
  const [listed, setListed] = useState<Listed>({ path: null, items: NONE, error: null });
  const [revision, setRevision] = useState(0);
  const [run, setRun] = useState<ReviewRun | null>(null);
  const [busy, setBusy] = useState(false);
  // One failure toast per library and message.
  const shown = useRef(new Set<string>());
  // The selection waiting for the next read of the list.
  const pick = useRef<((items: readonly InboxItem[]) => string | null) | null>(null);
  const path = library.path;
  const loaded = library.loaded;
  const mine = listed.path === path;
  const items = mine ? listed.items : NONE;
  const unreadable = mine ? listed.error : null;

  useEffect(() => {
    setRun(null);
    pick.current = null;
    store.setSelectedInboxItem(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path]);

  useEffect(() => {
    if (!isDesktop || !path || !loaded) {
      setListed({ path, items: NONE, error: null });
      return;
    }
    let live = true;
    callCommand("inbox_list", { libPath: path }).then(
      (list) => {
        if (!live) return;
        setListed({ path, items: list, error: null });
        const choose = pick.current;
        pick.current = null;
        if (choose) store.setSelectedInboxItem((old) => old ?? choose(list));
      },
      (e) => {
        if (!live) return;
        const message = errorMessage(e);
        setListed({ path, items: NONE, error: message });
        const key = path + "\n" + message;
        if (shown.current.has(key)) return;
        shown.current.add(key);
        toast.error(translate("import:inbox.readFailed", { error: message }));
      },
    );
    return () => {
      live = false;
    };
  }, [path, loaded, revision]);

  const bump = useCallback(() => setRevision((n) => n + 1), []);
  const edited = useCallback(
    (itemId: string, tex: string) =>
      setListed((old) => ({
        ...old,
        items: old.items.map((i) => (i.candidate && i.candidate.item_id === itemId ? { ...i, candidate: { ...i.candidate, tex } } : i)),
      })),
    [],
  );
  const bumpThenSelect = useCallback((choose: (items: readonly InboxItem[]) => string | null) => {
    pick.current = choose;
    setRevision((n) => n + 1);
  }, []);
  const value = useMemo<InboxValue>(
    () => ({
      items,
      unreadable,
      revision,
      bump,
      bumpThenSelect,
      selected: store.selectedInboxItem,
      select: (id) => store.setSelectedInboxItem(id),
      run,
      setRun,
      busy,
      setBusy,
      edited,
    }),
    [items, unreadable, revision, bump, bumpThenSelect, store, run, busy, edited],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useInbox(): InboxValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useInbox outside the inbox provider");
  return v;
}

// For screens that stage candidates: the list is re-read after them.
export function useInboxRevision(): () => void {
  return useContext(Ctx)?.bump ?? noop;
}
const noop = () => {};
