// What the settings dialog decides without React: which tabs show and which
// one opens, the render engine as read, the IDE templates, the update
// button's label, and the shortcut capture with its display.
import type { UpdateState } from "../../frame/updater";
import {
  DEFAULT_BINDINGS,
  SHORTCUT_ACTIONS,
  effectiveBindings,
  type Bindings,
  type KeyPress,
  type ShortcutAction,
} from "../../frame/shortcuts";
import { stdioSnippet } from "../agents/shared";

export const TABS = [
  "account",
  "appearance",
  "card",
  "sidebar",
  "layout",
  "ctxmenu",
  "shortcuts",
  "media",
  "ai",
  "notifications",
  "ocr",
  "developer",
  "plugins",
  "privacy",
  "advanced",
  "about",
] as const;
export type Tab = (typeof TABS)[number];

const DEVELOPER_ONLY: readonly Tab[] = ["developer", "plugins"];

export function visibleTabs(developerMode: boolean): Tab[] {
  return TABS.filter((t) => developerMode || !DEVELOPER_ONLY.includes(t));
}

export function openingTab(signedIn: boolean): Tab {
  return signedIn ? "account" : "appearance";
}

// The tab on screen: a hidden choice gives way to the advanced tab.
export function shownTab(chosen: Tab, developerMode: boolean): Tab {
  return visibleTabs(developerMode).includes(chosen) ? chosen : "advanced";
}

export type Engine = "typst" | "xelatex";
export function readEngine(reply: unknown): Engine {
  const engine = typeof reply === "object" && reply !== null ? (reply as { engine?: unknown }).engine : undefined;
  return engine === "xelatex" ? "xelatex" : "typst";
}

// --- IDE templates -----------------------------------------------------------

export const IDE_AGENTS = ["claude", "codex", "cursor", "windsurf", "trae"] as const;
export type IdeAgent = (typeof IDE_AGENTS)[number];

export const IDE_NAMES: Record<IdeAgent, string> = {
  claude: "Claude Code",
  codex: "Codex",
  cursor: "Cursor",
  windsurf: "Windsurf",
  trae: "Trae",
};

// Where each agent keeps its configuration; only Claude's differs by platform.
export function idePath(agent: IdeAgent, mac: boolean): string {
  switch (agent) {
    case "claude":
      return mac ? "~/Library/Application Support/Claude/claude_desktop_config.json" : "~/.config/Claude/claude_desktop_config.json";
    case "codex":
      return "~/.codex/config.toml";
    case "cursor":
      return "~/.cursor/mcp.json（全局）或 .cursor/mcp.json（项目级）";
    case "windsurf":
      return "~/.codeium/windsurf/mcp_config.json";
    case "trae":
      return ".trae/mcp.json（项目根目录）";
  }
}

// A TOML basic string: JSON's escapes are all valid TOML escapes.
const tomlString = (text: string) => JSON.stringify(text);

export function ideSnippet(agent: IdeAgent, libraryPath: string): string {
  if (agent !== "codex") return stdioSnippet(libraryPath);
  return [
    "[mcp_servers.lorvix]",
    'command = "lorvix"',
    'args = ["serve", "--mcp"]',
    "",
    "[mcp_servers.lorvix.env]",
    `LORVIX_LIBRARY = ${tomlString(libraryPath)}`,
  ].join("\n");
}

// --- the about tab's update button -------------------------------------------

export interface Label {
  key: string;
  params?: Record<string, string | number>;
}

export function updateLabel(state: UpdateState): Label {
  switch (state.kind) {
    case "idle":
      return { key: "about.check" };
    case "checking":
      return { key: "about.checking" };
    case "up-to-date":
      return { key: "about.upToDate" };
    case "downloading":
      return { key: "about.downloading", params: { pct: state.pct, version: state.version } };
    case "downloaded":
      return { key: "about.install", params: { version: state.version } };
    case "installing":
      return { key: "about.installing", params: { version: state.version } };
    case "ready":
      return { key: "about.relaunch", params: { version: state.version } };
    case "install-error":
      return { key: "about.installFailed" };
    case "relaunch-error":
      return { key: "about.relaunchFailed" };
    case "unsupported":
      return { key: "about.unsupported" };
    case "error":
      if (state.stage === "download") return { key: "about.downloadFailed" };
      return { key: state.cause === "unreachable" ? "about.checkUnreachable" : "about.checkFailed" };
  }
}

export const updateBusy = (state: UpdateState) => ["checking", "downloading", "installing"].includes(state.kind);

// --- shortcuts ---------------------------------------------------------------

const LONE_KEYS = new Set(["Control", "Meta", "Shift", "Alt", "Dead", "AltGraph", "OS"]);

export function combination(press: KeyPress, mac: boolean): string {
  const parts: string[] = [];
  if (mac ? press.metaKey : press.ctrlKey) parts.push("mod");
  if (press.shiftKey) parts.push("shift");
  if (press.altKey) parts.push("alt");
  parts.push(press.key.toLowerCase());
  return parts.join("+");
}

export type CaptureStep =
  | { kind: "ignore" }
  | { kind: "cancel" }
  | { kind: "conflict"; with: ShortcutAction }
  | { kind: "store"; custom: Partial<Bindings> };

// The custom map with `action` bound to `list`; an action back at its
// default leaves the map.
function withBinding(custom: Partial<Bindings>, action: ShortcutAction, list: string[]): Partial<Bindings> {
  const next = { ...custom };
  const fallback = DEFAULT_BINDINGS[action];
  if (list.length === fallback.length && list.every((c, i) => c === fallback[i])) delete next[action];
  else next[action] = list;
  return next;
}

export function captureKey(press: KeyPress, action: ShortcutAction, custom: Partial<Bindings>, mac: boolean): CaptureStep {
  if (LONE_KEYS.has(press.key)) return { kind: "ignore" };
  if (press.key === "Escape") return { kind: "cancel" };
  if (press.key === "Backspace" || press.key === "Delete") return { kind: "store", custom: withBinding(custom, action, []) };
  const combo = combination(press, mac);
  if (!combo.includes("+")) return { kind: "ignore" };
  const bindings = effectiveBindings(custom);
  const taken = SHORTCUT_ACTIONS.find((other) => other !== action && bindings[other].includes(combo));
  if (taken) return { kind: "conflict", with: taken };
  return { kind: "store", custom: withBinding(custom, action, [combo]) };
}

export function resetBinding(custom: Partial<Bindings>, action: ShortcutAction): Partial<Bindings> {
  const next = { ...custom };
  delete next[action];
  return next;
}

const SYMBOLS: Record<string, [mac: string, other: string]> = {
  mod: ["⌘", "Ctrl"],
  shift: ["⇧", "Shift"],
  alt: ["⌥", "Alt"],
};

export function displayBindings(list: readonly string[], mac: boolean): string {
  if (list.length === 0) return "—";
  return list
    .map((combo) =>
      combo
        .split("+")
        .map((part, i, all) => (i === all.length - 1 ? part.toUpperCase() : (SYMBOLS[part]?.[mac ? 0 : 1] ?? part)))
        .join("+"),
    )
    .join(" / ");
}
