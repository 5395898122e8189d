// The inbox of the open library: its items, re-read whenever the library,
// its loaded flag or the revision changes, the review run and 导入所选's
// batch. Anything that stages or changes a candidate raises the revision
// (`useInboxRevision`). A list belongs to the library it was read from:
// another library's items are never shown, and one whose inbox cannot be
// read shows none, with why.
//
// A batch approval runs here, above the screens, so that it is followed
// wherever the teacher goes meanwhile: the list is not read again while it
// runs (a re-read waits for its end); the library's counts and list are read
// again every so often, and what they show approved is the one progress
// everything follows: the batch's own line, the library's and the inbox's
// counts, and the inbox's list, which drops those candidates.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorMessage, recordedFailure } from "../../frame/errors";
import { listenAuthenticated } from "../../frame/events";
import { useLibrary } from "../../frame/library";
import { useBrowser } from "../browser/state";
import { logWarn } from "../../frame/log";
import { useWorkspace } from "../../frame/store";
import { toast } from "../../frame/toasts";
import type { InboxItem } from "../../frame/wire";
import { translate } from "../../texts/catalogue";
import type { ReviewRun } from "./run";

// A batch approval running: its size, the questions approved so far, and
// whether the teacher asked it to stop.
export interface BatchRun {
  total: number;
  approved: number;
  stopping: boolean;
}

export interface InboxValue {
  // The items as the inbox holds them now: while a batch approval runs, less
  // what it approved since the list was read.
  items: readonly InboxItem[];
  count: number;
  // The library's count while a batch approval's progress is followed (its
  // count before, and what went in since); null otherwise.
  libraryCount: number | null;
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
  batch: BatchRun | null;
  // Why items of the last batch failed, by item id.
  batchFailures: Readonly<Record<string, string>>;
  // 导入所选: approves the ids in one batch; resolves when it has ended.
  approveBatch: (ids: readonly string[]) => Promise<void>;
  // Asks the running batch to stop after its step.
  stopBatch: () => void;
}

// The library's counts and list are read again at most this often while a batch runs.
const REFRESH_MS = 1000;
// How long a batch waits for the library's counts before it goes on without them.
const COUNTS_WAIT_MS = 5000;

const Ctx = createContext<InboxValue | null>(null);

const NONE: readonly InboxItem[] = [];

interface Listed {
  path: string | null;
  items: readonly InboxItem[];
  error: string | null;
}

export function InboxProvider({ children }: { children: ReactNode }) {
  const library = useLibrary();
  const browser = useBrowser();
  const store = useWorkspace();
  const [listed, setListed] = useState<Listed>({ path: null, items: NONE, error: null });
  const [revision, setRevision] = useState(0);
  const [run, setRun] = useState<ReviewRun | null>(null);
  const [busy, setBusy] = useState(false);
  // One failure toast per library and message.
  const shown = useRef(new Set<string>());
  // The selection waiting for the next read of the list.
  const pick = useRef<((items: readonly InboxItem[]) => string | null) | null>(null);
  const [batch, setBatch] = useState<BatchRun | null>(null);
  const [batchFailures, setBatchFailures] = useState<Readonly<Record<string, string>>>({});
  // While a batch runs (and until the list is read again), what it has
  // approved is what the library gained since `base` (its count before the
  // batch) in the last read of its counts, as far as the batch has named the
  // candidates it approved (`approvedIds`, in its order, of which a read may
  // be a step ahead): the inbox shows `listing` without those, and the
  // library `base` with them, so that every count tells of the same moment.
  const [since, setSince] = useState<{ listing: Listed; base: number; total: number } | null>(null);
  const approvedIds = useRef<string[]>([]);
  const [named, setNamed] = useState(0);
  const running = useRef(false);
  const deferred = useRef(false);
  const listedNow = useRef(listed);
  listedNow.current = listed;
  const path = library.path;
  const loaded = library.loaded;
  const mine = listed.path === path;
  const read = mine ? listed.items : NONE;
  const unreadable = mine ? listed.error : null;
  const all = browser.facets.counts.all;
  const allNow = useRef(all);
  allNow.current = all;
  const following = since !== null && since.listing === listed;
  const gained = following ? Math.min(Math.max(all - since.base, 0), since.total, named) : 0;
  // The ids only grow at their end while a batch runs: their first `gained` stay the same.
  const items = useMemo(() => {
    if (gained === 0) return read;
    const gone = new Set(approvedIds.current.slice(0, gained));
    return read.filter((i) => !(i.origin === "pending" && i.candidate && gone.has(i.candidate.item_id)));
  }, [read, gained]);
  const count = read.length - gained;
  const libraryCount = following ? since.base + gained : null;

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
        if (!running.current) setSince(null);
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

  // While a batch runs the list holds still: a re-read asked for meanwhile waits for its end.
  const bump = useCallback(() => {
    if (running.current) deferred.current = true;
    else setRevision((n) => n + 1);
  }, []);
  const edited = useCallback(
    (itemId: string, tex: string) =>
      setListed((old) => ({
        ...old,
        items: old.items.map((i) => (i.candidate && i.candidate.item_id === itemId ? { ...i, candidate: { ...i.candidate, tex } } : i)),
      })),
    [],
  );
  const bumpThenSelect = useCallback(
    (choose: (items: readonly InboxItem[]) => string | null) => {
      pick.current = choose;
      bump();
    },
    [bump],
  );
  const { bumpData } = library;
  // The library's counts read again: resolves once they are in (or after a
  // while, should they never come: the library closed meanwhile).
  const dataRevision = useRef(library.dataRevision);
  dataRevision.current = library.dataRevision;
  const waiting = useRef<{ revision: number; done: () => void }[]>([]);
  useEffect(() => {
    const [ready, rest] = [waiting.current.filter((w) => browser.facetsRevision >= w.revision), waiting.current.filter((w) => browser.facetsRevision < w.revision)];
    waiting.current = rest;
    for (const w of ready) w.done();
  }, [browser.facetsRevision]);
  const readCounts = useCallback(
    () =>
      new Promise<void>((done) => {
        waiting.current.push({ revision: dataRevision.current + 1, done });
        setTimeout(done, COUNTS_WAIT_MS);
        bumpData();
      }),
    [bumpData],
  );
  const approveBatch = useCallback(
    async (ids: readonly string[]) => {
      if (running.current || !path) return;
      running.current = true;
      const listing = listedNow.current;
      approvedIds.current = [];
      setNamed(0);
      setBatch({ total: ids.length, approved: 0, stopping: false });
      setBatchFailures({});
      // The library's count before the first question goes in.
      await readCounts();
      setSince({ listing, base: allNow.current, total: ids.length });
      // One read of the library's counts at a time, at most once a second.
      let reading = false;
      let refreshed = 0;
      const heard = (approved: number, step: readonly string[]) => {
        approvedIds.current.push(...step);
        setNamed(approvedIds.current.length);
        setBatch((b) => b && { ...b, approved });
        if (reading || Date.now() - refreshed < REFRESH_MS) return;
        refreshed = Date.now();
        reading = true;
        void readCounts().then(() => (reading = false));
      };
      const unlisten = await listenAuthenticated<{ sourceType?: string; status?: string; candidateCount?: number; itemIds?: string[] }>(
        "import://progress",
        (p) => {
          if (p.sourceType === "approval" && p.status === "progress") heard(p.candidateCount ?? 0, p.itemIds ?? []);
        },
      ).catch((e) => {
        logWarn("[inbox] batch progress listener registration failed", { error: errorMessage(e) });
        return () => {};
      });
      let told: () => void = () => {};
      try {
        const r = await callCommand("import_approve_batch", { libPath: path, itemIds: ids });
        // The steps went in order: those they took are the first ids, less the failed ones.
        const failed = new Set(r.failed.map((f) => f.item_id));
        approvedIds.current = ids.slice(0, r.succeeded.length + r.failed.length).filter((id) => !failed.has(id));
        setNamed(approvedIds.current.length);
        setBatch((b) => b && { ...b, approved: r.succeeded.length });
        setBatchFailures(Object.fromEntries(r.failed.map((f) => [f.item_id, recordedFailure(f.error)])));
        told = () => {
          if (r.stopped) toast.info(translate("import:toast.approveStopped", { ok: r.succeeded.length, rest: ids.length - r.succeeded.length }));
          else toast.success(translate("import:toast.imported", { ok: r.succeeded.length, total: ids.length }));
          if (r.failed.length > 0) toast.error(translate("import:toast.approveFailed", { error: recordedFailure(r.failed[0].error) }));
        };
      } catch (e) {
        told = () => toast.error(translate("import:toast.approveFailed", { error: errorMessage(e) }));
      } finally {
        unlisten();
        // The last counts first, so that the toast tells what every count
        // shows; then the list read again: it holds what is left.
        await readCounts();
        told();
        running.current = false;
        deferred.current = false;
        setBatch(null);
        setRevision((n) => n + 1);
      }
    },
    [path, readCounts],
  );
  const stopBatch = useCallback(() => {
    if (!running.current || !path) return;
    setBatch((b) => b && { ...b, stopping: true });
    callCommand("import_approve_cancel", { libPath: path }).catch((e) =>
      logWarn("[inbox] batch stop failed", { error: errorMessage(e) }),
    );
  }, [path]);
  const value = useMemo<InboxValue>(
    () => ({
      items,
      count,
      libraryCount,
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
      // The batch's line follows what the counts show.
      batch: batch && following ? { ...batch, approved: gained } : batch,
      batchFailures,
      approveBatch,
      stopBatch,
    }),
    [items, count, libraryCount, gained, following, unreadable, revision, bump, bumpThenSelect, store, run, busy, edited, batch, batchFailures, approveBatch, stopBatch],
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
