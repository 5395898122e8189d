// The workspace's shared state: overlay flags, the question-view store and
// the random seed. In memory only; a reload starts afresh.
import { createContext, useContext, useMemo, useRef, useState, type ReactNode, type SetStateAction } from "react";
import { normaliseFilters, type Filters } from "../screens/browser/filters";
import { track } from "./analytics";

export const OVERLAYS = [
  "metaDialog",
  "filterBar",
  "basket",
  "composer",
  "handout",
  "settings",
  "create",
  "newQuestion",
  "leftSheet",
  "rightSheet",
  "rag",
  "whiteboard",
] as const;
export type Overlay = (typeof OVERLAYS)[number];
export type Overlays = Record<Overlay, boolean>;

export type SelectionKind =
  | "all"
  | "unchaptered"
  | "untagged"
  | "random"
  | "inbox"
  | "analysis"
  | "tags"
  | "community"
  | "trash";
export type Selection =
  | { kind: SelectionKind }
  | { kind: "tag"; value: string }
  | { kind: "folder"; folderId: string };
export type { Filters };

export interface QuestionView {
  subject: string;
  selection: Selection;
  type: string;
  query: string;
  sort: string;
  filters: Filters;
  selectedId: string | null;
}

export const INITIAL_VIEW: QuestionView = {
  subject: "数学",
  selection: { kind: "all" },
  type: "全部",
  query: "",
  sort: "",
  filters: { tags: [] },
  selectedId: null,
};

export function randomSeed(): number {
  return Math.floor(Math.random() * 1_000_000);
}

type Apply<T> = (v: SetStateAction<T>) => void;

export interface WorkspaceStore {
  overlays: Overlays;
  setOverlay: (name: Overlay, v: SetStateAction<boolean>) => void;
  view: QuestionView;
  setSubject: Apply<string>;
  setSelection: Apply<Selection>;
  setType: Apply<string>;
  setQuery: Apply<string>;
  // When the search text was last set (performance.now()), -Infinity before.
  queryChangedAt: () => number;
  setSort: Apply<string>;
  setFilters: Apply<Filters>;
  clearFilters: () => void;
  setSelectedId: Apply<string | null>;
  randomSeed: number;
  // A sidebar entry chosen: the selection changes and the selected question goes.
  choose: (selection: Selection) => void;
  // A question opened from elsewhere; the list scrolls to the latest such request.
  openQuestion: (id: string) => void;
  reveal: { id: string; seq: number } | null;
  selectedInboxItem: string | null;
  setSelectedInboxItem: Apply<string | null>;
  normaliseFilters: (f: Filters) => Filters;
  // The question open in the source editor.
  editing: string | null;
  setEditing: Apply<string | null>;
}

const Ctx = createContext<WorkspaceStore | null>(null);

const resolve = <T,>(v: SetStateAction<T>, old: T): T => (typeof v === "function" ? (v as (o: T) => T)(old) : v);

export function WorkspaceStoreProvider({ children }: { children: ReactNode }) {
  const [overlays, setOverlays] = useState<Overlays>(
    () => Object.fromEntries(OVERLAYS.map((o) => [o, false])) as Overlays,
  );
  const [view, setView] = useState<QuestionView>(INITIAL_VIEW);
  const [seed, setSeed] = useState(randomSeed);
  const [inboxItem, setInboxItem] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [reveal, setReveal] = useState<{ id: string; seq: number } | null>(null);
  const current = useRef(view);
  current.current = view;
  const queryChanged = useRef(-Infinity);

  const store = useMemo<WorkspaceStore>(() => {
    const field =
      <K extends keyof QuestionView>(k: K): Apply<QuestionView[K]> =>
      (v) =>
        setView((old) => ({ ...old, [k]: resolve(v, old[k]) }));
    return {
      overlays,
      // An unchanged flag keeps the same object: screens that set a flag from
      // an effect would otherwise redraw the whole workspace over and over.
      setOverlay: (name, v) =>
        setOverlays((old) => {
          const next = resolve(v, old[name]);
          return next === old[name] ? old : { ...old, [name]: next };
        }),
      view,
      setSubject: (v) =>
        setView((old) => {
          const { chapter: _chapter, ...rest } = old.filters;
          void _chapter;
          return { ...old, subject: resolve(v, old.subject), filters: normaliseFilters(rest) };
        }),
      setSelection: field("selection"),
      setType: field("type"),
      setQuery: (v) => {
        queryChanged.current = performance.now();
        field("query")(v);
      },
      queryChangedAt: () => queryChanged.current,
      setSort: field("sort"),
      setFilters: (v) =>
        setView((old) => ({ ...old, filters: normaliseFilters(resolve(v, old.filters) as unknown as Record<string, unknown>) })),
      clearFilters: () => setView((old) => ({ ...old, filters: { tags: [] }, type: "全部" })),
      setSelectedId: (v) => {
        const id = resolve(v, current.current.selectedId);
        if (id !== null && id !== current.current.selectedId) track("question.viewed");
        setView((old) => ({ ...old, selectedId: id }));
      },
      randomSeed: seed,
      choose: (selection) => {
        if (selection.kind === "random") setSeed(randomSeed());
        setView((old) => ({ ...old, selection, selectedId: null }));
        if (selection.kind !== "inbox") setInboxItem(null);
      },
      openQuestion: (id) => {
        if (id !== current.current.selectedId) track("question.viewed");
        setReveal((old) => ({ id, seq: (old?.seq ?? 0) + 1 }));
        setView((old) => {
          const k = old.selection.kind;
          const away = k === "analysis" || k === "tags" || k === "community" || k === "inbox";
          return { ...old, selection: away ? { kind: "all" } : old.selection, selectedId: id };
        });
      },
      reveal,
      selectedInboxItem: inboxItem,
      setSelectedInboxItem: (v) => setInboxItem((old) => resolve(v, old)),
      normaliseFilters: (f) => normaliseFilters(f as unknown as Record<string, unknown>),
      editing,
      setEditing: (v) => setEditing((old) => resolve(v, old)),
    };
  }, [overlays, view, seed, inboxItem, reveal, editing]);

  return <Ctx.Provider value={store}>{children}</Ctx.Provider>;
}

export function useWorkspace(): WorkspaceStore {
  const v = useContext(Ctx);
  if (!v) throw new Error("useWorkspace outside the workspace");
  return v;
}
