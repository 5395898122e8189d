// The question browser's data: subjects and facets, the searched ids, the
// lazily fetched records, the recycle bin and the basket.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { track } from "../../frame/analytics";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { ADMIN_CONFIG, BASKET_BY_LIBRARY, setting, textList, useSetting } from "../../frame/settings";
import { useWorkspace } from "../../frame/store";
import { toast } from "../../frame/toasts";
import { translate } from "../../texts/catalogue";
import { noteLibrary } from "../question/media";
import { parseQuestion, type QuestionRecord } from "../question/record";
import { isDesktop } from "../../frame/bridge";
import { applyCardFont, CARD_FONT } from "./cardDisplay";
import { sharedDemo, type DemoQuery } from "./demo";
import { activeCount, browseQuery, type Selection } from "./filters";
import { followsRows, keepPlaces } from "./places";
import { withPresetSubjects } from "./types";
import type { Named, Facets } from "../../frame/wire";
export type { Named, Facets };

// Where the browser's data comes from: the backend, or the demo's samples.
interface Source {
  subjects(): Promise<Named[]>;
  facets(excludeIds: readonly string[]): Promise<Facets>;
  search(query: Record<string, unknown>): Promise<string[]>;
  questions(ids: readonly string[]): Promise<{ qid: string; raw: string }[]>;
}

const backend: Source = {
  subjects: () => callCommand("subjects"),
  facets: (excludeIds) => callCommand("facets", { excludeIds }),
  search: (query) => callCommand("search", { query }),
  questions: (ids) => callCommand("get_questions", { ids }),
};

const demoSource: Source = {
  subjects: async () => sharedDemo().subjects(),
  facets: async (excludeIds) => sharedDemo().facets(undefined, excludeIds),
  search: async (query) => sharedDemo().browse(query as DemoQuery),
  questions: async (ids) => sharedDemo().questions(ids),
};

const source = isDesktop ? backend : demoSource;

export const TRASH = setting<string[]>("lr-trash", [], textList);
export const DEBOUNCE_MS = 160;

// The sidebar's views that show no list of questions.
const UNLISTED = new Set(["tags", "community", "analysis", "inbox"]);

const EMPTY_FACETS: Facets = { chapters: [], tags: [], sources: [], points: [], counts: { all: 0, unchaptered: 0, untagged: 0, trash: 0 } };

export interface BrowserValue {
  facets: Facets;
  // The library's data revision the facets were read at (once read).
  facetsRevision: number;
  subjects: Named[];
  ids: readonly string[] | null;
  // The search the list answers, the trash aside: another one is a new
  // search, which the list shows from its first hit.
  searchKey: string;
  records: ReadonlyMap<string, QuestionRecord>;
  want: (ids: readonly string[]) => void;
  // Drops the cached record and fetches it again (after a save).
  reread: (id: string) => void;
  trash: readonly string[];
  setTrashed: (id: string, on: boolean) => void;
  basket: readonly string[];
  toggleBasket: (id: string) => void;
  debouncedQuery: string;
  error: string | null;
}

const Ctx = createContext<BrowserValue | null>(null);

// The text of a question with its META id line carrying the index's id.
export function withQid(raw: string, qid: string): string {
  const line = /^(%%\s*id:).*$/m;
  return line.test(raw) ? raw.replace(line, `$1 ${qid}`) : raw;
}

function useDebounced<T>(value: T, ms: number): T {
  const [v, setV] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setV(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return v;
}

export function BrowserProvider({ children }: { children: ReactNode }) {
  const library = useLibrary();
  const store = useWorkspace();
  const { view, randomSeed } = store;
  const [trash, setTrash] = useSetting(TRASH);
  const [baskets, setBaskets] = useSetting(BASKET_BY_LIBRARY);
  const [adminConfig] = useSetting(ADMIN_CONFIG);
  const [facets, setFacets] = useState<{ facets: Facets; revision: number }>({ facets: EMPTY_FACETS, revision: -1 });
  const [subjects, setSubjects] = useState<Named[]>([]);
  const [ids, setIds] = useState<readonly string[] | null>(null);
  const [searchKey, setSearchKey] = useState("");
  const [records, setRecords] = useState<ReadonlyMap<string, QuestionRecord>>(new Map());
  const [error, setError] = useState<string | null>(null);
  const fetching = useRef(new Set<string>());
  const cached = useRef(records);
  cached.current = records;
  const searchSeq = useRef(0);
  // The last list and the search it answered, for the places a list keeps.
  const lastList = useRef<{ key: string; ids: readonly string[] } | null>(null);
  const workspace = useRef(store);
  workspace.current = store;
  const revealsSeen = useRef(0);
  const lastToast = useRef<string | null>(null);
  const consoleSeen = useRef(new Set<string>());
  const debouncedQuery = useDebounced(view.query, DEBOUNCE_MS);
  const path = library.path;

  // An open clears what belonged to the library before. The search text
  // stays when the same library was read again, or when the teacher has
  // typed since the open began.
  useEffect(
    () =>
      library.onOpened(({ another, began }) => {
        setRecords(new Map());
        fetching.current.clear();
        store.setSelectedId(null);
        if (another && workspace.current.queryChangedAt() < began) store.setQuery("");
        store.choose({ kind: "all" });
        store.setType("全部");
        store.setOverlay("basket", false);
        store.setOverlay("composer", false);
        store.setOverlay("handout", false);
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [library.onOpened],
  );
  useEffect(() => noteLibrary(path), [path]);
  const [font] = useSetting(CARD_FONT);
  useEffect(() => applyCardFont(document.documentElement, font), [font]);

  const trashKey = trash.join("\n");
  const selection = view.selection as Selection;
  // Views without a list of questions: the facets are read on their own.
  // A view with one reads them with its list, so that the counts and the
  // list always come from the same moment.
  const listed = !UNLISTED.has(selection.kind);
  // A failed read keeps the facets there were, at the revision asked for.
  const facetsRead = useCallback(
    (f: Facets | null, revision: number) => setFacets((old) => ({ facets: f ? { ...EMPTY_FACETS, ...f } : old.facets, revision })),
    [],
  );
  const revision = library.dataRevision;
  const readFacets = useCallback(
    () =>
      source.facets(trash).catch((e) => {
        console.error("facets", errorMessage(e));
        return null;
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [trashKey],
  );
  useEffect(() => {
    if (!library.loaded || (isDesktop && !path) || listed) return;
    let live = true;
    void readFacets().then((f) => live && facetsRead(f, revision));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [library.loaded, path, library.count, library.dataRevision, library.reloadCounter, trashKey, listed]);
  useEffect(() => {
    if (!library.loaded || (isDesktop && !path)) return;
    let live = true;
    source
      .subjects()
      .then((s) => live && setSubjects(s))
      .catch((e) => console.error("subjects", errorMessage(e)));
    return () => {
      live = false;
    };
  }, [library.loaded, path, library.count, library.dataRevision, library.reloadCounter]);

  const selKey = JSON.stringify(selection);
  const filtersKey = JSON.stringify(view.filters);
  useEffect(() => {
    if (!library.loaded || (isDesktop && !path) || !listed) return;
    const mine = ++searchSeq.current;
    const started = performance.now();
    const query = browseQuery({
      selection,
      type: view.type,
      query: debouncedQuery,
      excludeIds: trash,
      seed: randomSeed,
      sort: view.sort,
      filters: view.filters,
    });
    const key = `${path}\u0000${JSON.stringify(query)}`;
    const asked = `${path}\u0000${JSON.stringify({ ...query, excludeIds: null })}`;
    Promise.all([source.search(query), readFacets()])
      .then(([found, f]) => {
        if (mine !== searchSeq.current) return;
        facetsRead(f, revision);
        const same = lastList.current?.key === key;
        const list = same && followsRows(view.sort, selection.kind) ? keepPlaces(lastList.current!.ids, found) : found;
        lastList.current = { key, ids: list };
        setIds(list);
        setSearchKey(asked);
        // The detail shows one of the hits; a question opened from elsewhere
        // stays for the first list after it, whose reveal gives up on its own.
        const { view: now, reveal, setSelectedId } = workspace.current;
        const fresh = reveal !== null && reveal.seq !== revealsSeen.current;
        if (reveal) revealsSeen.current = reveal.seq;
        if (now.selectedId !== null && !list.includes(now.selectedId) && !(fresh && reveal.id === now.selectedId)) setSelectedId(null);
        setError(null);
        lastToast.current = null;
        track("search.executed", {
          durationMs: Math.round(performance.now() - started),
          resultCount: list.length,
          hasFilter: debouncedQuery.trim() !== "" || view.type !== "全部" || activeCount(view.filters, "全部") > 0,
        });
      })
      .catch((e) => {
        if (mine !== searchSeq.current) return;
        const message = errorMessage(e);
        setError(message);
        const key = `${path}\u0000${message}`;
        if (lastToast.current !== key) {
          lastToast.current = key;
          toast.error(translate("library:browser.loadFailed", { message }));
        }
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [library.loaded, path, selKey, view.type, debouncedQuery, trashKey, randomSeed, view.sort, filtersKey, library.count, library.dataRevision, library.reloadCounter]);

  const want = useCallback((wanted: readonly string[]) => {
    const missing = wanted.filter((id) => !cached.current.has(id) && !fetching.current.has(id));
    if (!missing.length) return;
    for (const id of missing) fetching.current.add(id);
    source
      .questions(missing)
      .then((list) => {
        setRecords((old) => {
          const next = new Map(old);
          for (const { qid, raw } of list) next.set(qid, { ...parseQuestion(withQid(raw, qid)), id: qid });
          return next;
        });
      })
      .catch((e) => {
        const key = errorMessage(e);
        if (!consoleSeen.current.has(key)) {
          consoleSeen.current.add(key);
          console.error("get_questions", key);
        }
      })
      .finally(() => {
        for (const id of missing) fetching.current.delete(id);
      });
  }, []);

  const reread = useCallback(
    (id: string) => {
      cached.current = new Map(cached.current);
      (cached.current as Map<string, QuestionRecord>).delete(id);
      want([id]);
    },
    [want],
  );

  const basket = (path && baskets[path]) || [];
  const value = useMemo<BrowserValue>(
    () => ({
      facets: facets.facets,
      facetsRevision: facets.revision,
      subjects: withPresetSubjects(subjects, adminConfig),
      ids,
      searchKey,
      records,
      want,
      reread,
      trash,
      setTrashed: (id, on) => setTrash((t) => (on ? (t.includes(id) ? t : [...t, id]) : t.filter((x) => x !== id))),
      basket,
      toggleBasket: (id) =>
        path &&
        setBaskets((b) => {
          const list = b[path] ?? [];
          return { ...b, [path]: list.includes(id) ? list.filter((x) => x !== id) : [...list, id] };
        }),
      debouncedQuery,
      error,
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [facets, subjects, adminConfig, ids, searchKey, records, want, reread, trash, basket, debouncedQuery, error, path],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useBrowser(): BrowserValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useBrowser outside BrowserProvider");
  return v;
}
