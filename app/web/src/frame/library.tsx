// The current library: its path and marker, the history of recently opened
// libraries, the counts of the last scan and the media report. Opens are
// numbered; only the latest one changes anything.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { translate } from "../texts/catalogue";
import { track } from "./analytics";
import { isDesktop } from "./bridge";
import { callCommand } from "./commands";
import { errorCode, errorMessage, sameCode } from "./errors";
import { scanLibrary, type ScanProgress, type ScanReport } from "./scan";
import { HISTORY_LIMIT, LEGACY_LIBPATH, LIBPATH_HISTORY, read, readRaw, remove, useSetting, write } from "./settings";
import { pickDirectory } from "./shell";
import { toast } from "./toasts";
import type { LibraryMeta, LibraryEntry, MediaReport } from "./wire";
export type { LibraryMeta, LibraryEntry, MediaReport };

export interface SkipCounts {
  missingId: number;
  duplicateId: number;
}

// An open that went through: of another library than the one open before,
// or the same one read again; `began` is when it began (performance.now()).
export interface Opened {
  another: boolean;
  began: number;
}

export interface LibraryValue {
  path: string | null;
  history: readonly string[];
  loaded: boolean;
  busy: boolean;
  // The other library being opened while one is loaded, and how far the scan
  // of the library being opened has got.
  opening: string | null;
  progress: ScanProgress | null;
  error: string | null;
  report: ScanReport | null;
  meta: LibraryMeta | null;
  setMeta: (m: LibraryMeta | null) => void;
  entries: readonly LibraryEntry[];
  count: number;
  skips: SkipCounts;
  invalidUtf8: readonly string[];
  setSkips: (s: SkipCounts, invalidUtf8: readonly string[]) => void;
  clearInvalidUtf8: () => void;
  reloadCounter: number;
  dataRevision: number;
  bumpData: () => void;
  mediaReport: MediaReport | null;
  setMediaReport: (r: MediaReport | null) => void;
  open: (path: string) => Promise<void>;
  openFolder: () => Promise<void>;
  switchTo: (path: string) => Promise<void>;
  removeFromHistory: (path: string) => void;
  // Called on every open that went through; the browser clears its cache and selection.
  onOpened: (listener: (opened: Opened) => void) => () => void;
}

const Ctx = createContext<LibraryValue | null>(null);

// The path opened at start-up: the newest of the history, else the older
// single path (removed once read when it was valid JSON).
export function startupPath(): string | null {
  const history = read(LIBPATH_HISTORY);
  if (history.length) return history[0];
  const legacy = readRaw(LEGACY_LIBPATH);
  if (legacy === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(legacy);
  } catch {
    return null;
  }
  remove(LEGACY_LIBPATH);
  return typeof value === "string" && value !== "" ? value : null;
}

export function pushHistory(history: readonly string[], path: string): string[] {
  return [path, ...history.filter((p) => p !== path)].slice(0, HISTORY_LIMIT);
}

// The last segment of a path, split at either separator.
export function lastSegment(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? path;
}

// The folder a path is in (the path itself when it has none).
export function parentFolder(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return cut > 0 ? trimmed.slice(0, cut) : trimmed;
}

// For paths that must be told apart, each one's shortest ending (its last
// folders, "…/" before them unless that is the whole path) that no other of
// them shares.
export function distinctEndings(paths: readonly string[]): Map<string, string> {
  const parts = paths.map((p) => p.split(/[/\\]/).filter((s) => s !== ""));
  const out = new Map<string, string>();
  paths.forEach((path, i) => {
    const own = parts[i];
    let k = 1;
    const tail = (segments: string[], n: number) => segments.slice(-n).join("/");
    while (k < own.length && parts.some((other, j) => j !== i && tail(other, k) === tail(own, k))) k++;
    out.set(path, k < own.length ? "…/" + tail(own, k) : path);
  });
  return out;
}

export function LibraryProvider({ children }: { children: ReactNode }) {
  const [history, setHistory] = useSetting(LIBPATH_HISTORY);
  const path = isDesktop ? (history[0] ?? null) : null;
  const [loaded, setLoaded] = useState(!isDesktop);
  const [busy, setBusy] = useState(false);
  const [opening, setOpening] = useState<string | null>(null);
  const [progress, setProgress] = useState<ScanProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<ScanReport | null>(null);
  const [meta, setMeta] = useState<LibraryMeta | null>(null);
  const [entries, setEntries] = useState<LibraryEntry[]>([]);
  const [skips, setSkipsState] = useState<SkipCounts>({ missingId: 0, duplicateId: 0 });
  const [invalidUtf8, setInvalidUtf8] = useState<readonly string[]>([]);
  const [reloadCounter, setReloadCounter] = useState(0);
  const [dataRevision, setDataRevision] = useState(0);
  const [mediaReport, setMediaReport] = useState<MediaReport | null>(null);
  const sequence = useRef(0);
  const loadedRef = useRef(loaded);
  loadedRef.current = loaded;
  const openedListeners = useRef(new Set<(opened: Opened) => void>());

  const open = useCallback(
    async (target: string) => {
      const mine = ++sequence.current;
      const latest = () => mine === sequence.current;
      const began = performance.now();
      const another = !loadedRef.current || read(LIBPATH_HISTORY)[0] !== target;
      setBusy(true);
      setOpening(loadedRef.current && another ? target : null);
      setError(null);
      setMediaReport(null);
      try {
        setProgress(null);
        const r = await scanLibrary(target, (p) => latest() && setProgress(p));
        if (!latest()) return;
        track("library.opened", { questionCount: r.count });
        await callCommand("ensure_media_db", { library: target }).catch(() => {});
        if (!latest()) return;
        callCommand("scan_media_integrity", { library: target })
          .then((m) => latest() && setMediaReport(m))
          .catch(() => {});
        setReport(r);
        setSkipsState({ missingId: r.skipped ?? 0, duplicateId: r.duplicateId ?? 0 });
        setInvalidUtf8(r.invalidUtf8Files ?? []);
        setLoaded(true);
        write(LIBPATH_HISTORY, pushHistory(read(LIBPATH_HISTORY), target));
        setReloadCounter((n) => n + 1);
        for (const l of [...openedListeners.current]) l({ another, began });
      } catch (failure) {
        if (sameCode(errorCode(failure), "E-CMD-NOT-LIBRARY-ROOT"))
          write(
            LIBPATH_HISTORY,
            read(LIBPATH_HISTORY).filter((p) => p !== target),
          );
        if (!latest()) return;
        const text = errorMessage(failure);
        setError(text);
        if (loadedRef.current) toast.error(translate("library:open.failed", { error: text }));
      } finally {
        if (latest()) {
          setBusy(false);
          setOpening(null);
          setProgress(null);
        }
      }
    },
    [],
  );

  const openFolder = useCallback(async () => {
    // Beside the library open now, else the home folder (the shell's default).
    const current = read(LIBPATH_HISTORY)[0];
    const chosen = await pickDirectory(translate("library:open.pickTitle"), current ? parentFolder(current) : undefined);
    if (chosen) await open(chosen);
  }, [open]);

  const switchTo = useCallback(
    async (target: string) => {
      if (target === read(LIBPATH_HISTORY)[0] && loadedRef.current) return;
      await open(target);
    },
    [open],
  );

  const removeFromHistory = useCallback(
    (target: string) => setHistory((h) => h.filter((p) => p !== target)),
    [setHistory],
  );

  // The marker of the current path, re-read on every change of path or open.
  useEffect(() => {
    if (!isDesktop || !path) {
      setMeta(null);
      return;
    }
    let live = true;
    callCommand("read_library", { path })
      .then((m) => live && setMeta(m))
      .catch(() => live && setMeta(null));
    return () => {
      live = false;
    };
  }, [path, reloadCounter]);

  const historyKey = history.join("\n");
  useEffect(() => {
    if (!isDesktop || history.length === 0) {
      setEntries([]);
      return;
    }
    let live = true;
    callCommand("list_libraries", { paths: history })
      .then((list) => live && setEntries(list))
      .catch((e) => console.error("list_libraries", errorMessage(e)));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [historyKey]);

  const started = useRef(false);
  useEffect(() => {
    if (!isDesktop || started.current) return;
    started.current = true;
    const first = startupPath();
    if (first) void open(first);
  }, [open]);

  const value = useMemo<LibraryValue>(
    () => ({
      path,
      history,
      loaded,
      busy,
      opening,
      progress,
      error,
      report,
      meta,
      setMeta,
      entries,
      count: report?.count ?? 0,
      skips,
      invalidUtf8,
      setSkips: (s, files) => {
        setSkipsState(s);
        setInvalidUtf8(files);
      },
      clearInvalidUtf8: () => setInvalidUtf8([]),
      reloadCounter,
      dataRevision,
      bumpData: () => setDataRevision((n) => n + 1),
      mediaReport,
      setMediaReport,
      open,
      openFolder,
      switchTo,
      removeFromHistory,
      onOpened: (l) => {
        openedListeners.current.add(l);
        return () => openedListeners.current.delete(l);
      },
    }),
    [path, history, loaded, busy, opening, progress, error, report, meta, entries, skips, invalidUtf8, reloadCounter, dataRevision, mediaReport, open, openFolder, switchTo, removeFromHistory],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useLibrary(): LibraryValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useLibrary outside LibraryProvider");
  return v;
}
