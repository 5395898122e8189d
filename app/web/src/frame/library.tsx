// The current library as far as the frame needs it: the stored library is
// opened at start-up through a real scan, and the full workspace appears once
// it is loaded. The library screens build the rest of opening on this.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { track } from "./analytics";
import { isDesktop } from "./bridge";
import { errorMessage } from "./errors";
import { scanLibrary, type ScanReport } from "./scan";
import { HISTORY_LIMIT, LEGACY_LIBPATH, LIBPATH_HISTORY, read, readRaw, remove, write } from "./settings";

export interface LibraryValue {
  path: string | null;
  loaded: boolean;
  busy: boolean;
  error: string | null;
  report: ScanReport | null;
  reloadCounter: number;
  open: (path: string) => Promise<void>;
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

export function LibraryProvider({ children }: { children: ReactNode }) {
  const [path, setPath] = useState<string | null>(() => (isDesktop ? (read(LIBPATH_HISTORY)[0] ?? null) : null));
  const [loaded, setLoaded] = useState(!isDesktop);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<ScanReport | null>(null);
  const [reloadCounter, setReloadCounter] = useState(0);
  const sequence = useRef(0);

  const open = useCallback(async (target: string) => {
    const mine = ++sequence.current;
    setBusy(true);
    setError(null);
    try {
      const r = await scanLibrary(target);
      if (mine !== sequence.current) return;
      track("library.opened", { questionCount: r.count });
      setReport(r);
      setPath(target);
      setLoaded(true);
      write(LIBPATH_HISTORY, pushHistory(read(LIBPATH_HISTORY), target));
      setReloadCounter((n) => n + 1);
    } catch (failure) {
      if (mine === sequence.current) setError(errorMessage(failure));
    } finally {
      if (mine === sequence.current) setBusy(false);
    }
  }, []);

  const started = useRef(false);
  useEffect(() => {
    if (!isDesktop || started.current) return;
    started.current = true;
    const first = startupPath();
    if (first) void open(first);
  }, [open]);

  const value = useMemo(
    () => ({ path, loaded, busy, error, report, reloadCounter, open }),
    [path, loaded, busy, error, report, reloadCounter, open],
  );
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useLibrary(): LibraryValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useLibrary outside LibraryProvider");
  return v;
}
