// The interface's own preferences in the web view's local storage, as JSON
// text under "lr-" keys. A value that does not parse or does not fit falls
// back to its default; storage that cannot be used is ignored and changes
// then last for the page's life. Writers notify the frame at once, other
// documents of the origin through the storage event.
import { useSyncExternalStore } from "react";

const memory = new Map<string, string | null>(); // writes the storage refused
const listeners = new Map<string, Set<() => void>>();

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readRaw(key: string): string | null {
  if (memory.has(key)) return memory.get(key) ?? null;
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// A folder path kept under `key` (the TeX template and cache folders): a JSON
// text; older values may be plain.
export function storedPath(key: string): string | null {
  const raw = readRaw(key);
  if (raw === null || raw.trim() === "") return null;
  try {
    const v = JSON.parse(raw);
    return typeof v === "string" && v.trim() !== "" ? v : null;
  } catch {
    return raw;
  }
}

function notify(key: string) {
  for (const l of [...(listeners.get(key) ?? [])]) l();
}

export function writeRaw(key: string, text: string | null): void {
  try {
    const s = storage();
    if (!s) throw new Error("no storage");
    if (text === null) s.removeItem(key);
    else s.setItem(key, text);
    memory.delete(key);
  } catch {
    memory.set(key, text);
  }
  notify(key);
}

export function subscribeKey(key: string, listener: () => void): () => void {
  let set = listeners.get(key);
  if (!set) listeners.set(key, (set = new Set()));
  set.add(listener);
  return () => set.delete(listener);
}

if (typeof window !== "undefined") {
  window.addEventListener("storage", (e) => {
    if (e.key === null) for (const k of listeners.keys()) notify(k);
    else notify(e.key);
  });
}

// A setting: its key, its default and the check of a parsed value.
export interface Setting<T> {
  key: string;
  fallback: T;
  check: (value: unknown) => T | undefined;
}

export function setting<T>(key: string, fallback: T, check: (value: unknown) => T | undefined): Setting<T> {
  return { key, fallback, check };
}

export function parseSetting<T>(s: Setting<T>, text: string | null): T {
  if (text === null) return s.fallback;
  try {
    const checked = s.check(JSON.parse(text));
    return checked === undefined ? s.fallback : checked;
  } catch {
    return s.fallback;
  }
}

// Parsed values are cached per raw text, so that readers get stable values.
const cache = new Map<string, { text: string | null; value: unknown }>();

export function read<T>(s: Setting<T>): T {
  const text = readRaw(s.key);
  const hit = cache.get(s.key);
  if (hit && hit.text === text) return hit.value as T;
  const value = parseSetting(s, text);
  cache.set(s.key, { text, value });
  return value;
}

export function write<T>(s: Setting<T>, value: T): void {
  writeRaw(s.key, JSON.stringify(value));
}

export function remove(key: string): void {
  writeRaw(key, null);
}

export function useSetting<T>(s: Setting<T>): [T, (value: T | ((old: T) => T)) => void] {
  const value = useSyncExternalStore(
    (l) => subscribeKey(s.key, l),
    () => read(s),
  );
  const set = (v: T | ((old: T) => T)) => write(s, typeof v === "function" ? (v as (old: T) => T)(read(s)) : v);
  return [value, set];
}

// Checks of parsed values.
export const isBool = (v: unknown) => (typeof v === "boolean" ? v : undefined);
export const oneOf =
  <T extends string>(...allowed: T[]) =>
  (v: unknown) =>
    typeof v === "string" && (allowed as string[]).includes(v) ? (v as T) : undefined;
export const textList = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : undefined);
export const subsetOf =
  <T extends string>(allowed: readonly T[]) =>
  (v: unknown) =>
    Array.isArray(v) ? (v.filter((x) => (allowed as readonly unknown[]).includes(x)) as T[]) : undefined;
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// A map from library path to a value; entries whose value does not fit are dropped.
export const perLibrary =
  <T>(checkValue: (v: unknown) => T | undefined) =>
  (v: unknown): Record<string, T> | undefined => {
    if (!isRecord(v)) return undefined;
    const out: Record<string, T> = {};
    for (const [path, value] of Object.entries(v)) {
      const checked = checkValue(value);
      if (checked !== undefined) out[path] = checked;
    }
    return out;
  };

// --- The frame's keys --------------------------------------------------------

export type LocalePreference = "system" | "zh-CN" | "en";
export const LOCALE = setting<LocalePreference>("lr-locale", "zh-CN", (v) =>
  v === "zh-CN" || v === "en" ? v : "system",
);
export type Theme = "light" | "dark";
export const THEME = setting<Theme>("lr-theme", "light", oneOf("light", "dark"));

export interface PaneSizes {
  sidebar: number;
  inspector: number;
}
export const PANES = setting<PaneSizes | null>("lr-panes", null, (v) => {
  if (!isRecord(v)) return undefined;
  const { sidebar, inspector } = v;
  if (typeof sidebar !== "number" || typeof inspector !== "number") return undefined;
  if (!Number.isFinite(sidebar) || !Number.isFinite(inspector)) return undefined;
  return { sidebar, inspector };
});
export const LEFT_PINNED = setting("lr-panel-left-pinned", false, isBool);
export const RIGHT_PINNED = setting("lr-panel-right-pinned", false, isBool);
export const BOTTOM_PINNED = setting("lr-panel-bottom-pinned", true, isBool);

export const BOTTOM_MODULES = ["library-stats", "selected-question", "status-badges"] as const;
export type BottomModule = (typeof BOTTOM_MODULES)[number];
export const BOTTOMBAR_HIDDEN = setting<BottomModule[]>("lr-bottombar-hidden-modules", [], subsetOf(BOTTOM_MODULES));

export const HIDEABLE_KINDS = ["unchaptered", "random", "inbox", "analysis", "tags", "community", "trash"] as const;
export type HideableKind = (typeof HIDEABLE_KINDS)[number];
export const SIDEBAR_HIDDEN = setting<HideableKind[]>("lr-sidebar-hidden", [], subsetOf(HIDEABLE_KINDS));

export const CONTEXT_ITEMS = [
  "reload",
  "view-toggle",
  "toggle-left",
  "toggle-right",
  "toggle-theme",
  "settings",
  "create",
] as const;
export type ContextItem = (typeof CONTEXT_ITEMS)[number];
export const CONTEXT_MENU = setting<ContextItem[]>(
  "lr-context-menu",
  ["reload", "view-toggle", "toggle-left", "toggle-right", "toggle-theme"],
  subsetOf(CONTEXT_ITEMS),
);

export type ListView = "list" | "card" | "waterfall" | "compact";
// "grid" is the older name of the card view; anything unknown is the list.
export const readView = (v: unknown): ListView =>
  v === "grid" ? "card" : v === "card" || v === "waterfall" || v === "compact" ? v : "list";
export const VIEW = setting<ListView>("lr-view", "list", readView);
export const FOLDER_VIEWS = setting<Record<string, ListView>>("lr-folder-views", {}, (v) =>
  isRecord(v) ? Object.fromEntries(Object.entries(v).map(([id, view]) => [id, readView(view)])) : undefined,
);

export const HISTORY_LIMIT = 8;
export const LIBPATH_HISTORY = setting<string[]>("lr-libpath-history", [], (v) => {
  const list = textList(v);
  return list && [...new Set(list.filter((p) => p !== ""))].slice(0, HISTORY_LIMIT);
});
export const LEGACY_LIBPATH = "lr-libpath";

export const BASKET_BY_LIBRARY = setting("lr-basket-by-library", {}, perLibrary(textList));
export const FOLDER_COLLAPSED_BY_LIBRARY = setting("lr-folder-collapsed-by-library", {}, perLibrary(textList));
export const SKIP_DISMISSED = setting("lr-skip-dismissed", {}, perLibrary(isBool));

export interface AdminConfig {
  questionTypes: { name: string; [k: string]: unknown }[];
  presetSubjects: { title: string; [k: string]: unknown }[];
}
export function readAdminConfig(v: unknown): AdminConfig | undefined {
  if (!isRecord(v)) return undefined;
  const list = (x: unknown) => (Array.isArray(x) ? x.filter(isRecord) : []);
  return {
    questionTypes: list(v.questionTypes).filter((t) => typeof t.name === "string" && t.name !== "") as AdminConfig["questionTypes"],
    presetSubjects: list(v.presetSubjects).filter(
      (s) => typeof s.title === "string" && s.title !== "",
    ) as AdminConfig["presetSubjects"],
  };
}
export const ADMIN_CONFIG = setting<AdminConfig | null>("lr-admin-config", null, readAdminConfig);

export interface NotificationSettings {
  enabled: boolean;
  scenes: { import: boolean; ai: boolean; updates: boolean };
}
export const NOTIFICATIONS = setting<NotificationSettings>(
  "lorvix.notifications",
  { enabled: true, scenes: { import: true, ai: true, updates: true } },
  (v) => {
    if (!isRecord(v)) return undefined;
    const scenes = isRecord(v.scenes) ? v.scenes : {};
    return {
      enabled: v.enabled !== false,
      scenes: { import: scenes.import !== false, ai: scenes.ai !== false, updates: scenes.updates !== false },
    };
  },
);

// A library moved: its per-library entries follow it. Lists merge with what
// the new path already has; the dismissed flag keeps the new path's value.
export function moveLibraryEntries(oldPath: string, newPath: string): void {
  if (oldPath === newPath) return;
  for (const s of [BASKET_BY_LIBRARY, FOLDER_COLLAPSED_BY_LIBRARY]) {
    const map = { ...read(s) };
    if (!(oldPath in map)) continue;
    map[newPath] = [...new Set([...(map[newPath] ?? []), ...map[oldPath]])];
    delete map[oldPath];
    write(s, map);
  }
  const dismissed = { ...read(SKIP_DISMISSED) };
  if (oldPath in dismissed) {
    if (!(newPath in dismissed)) dismissed[newPath] = dismissed[oldPath];
    delete dismissed[oldPath];
    write(SKIP_DISMISSED, dismissed);
  }
  const history = read(LIBPATH_HISTORY);
  if (history.includes(oldPath))
    write(LIBPATH_HISTORY, [...new Set(history.map((p) => (p === oldPath ? newPath : p)))]);
}
