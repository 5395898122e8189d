// Keyboard shortcuts: the default bindings, the stored overrides (only
// well-formed ones survive reading), and matching a key press.
export const SHORTCUT_ACTIONS = [
  "focusSearch",
  "viewList",
  "viewCard",
  "viewWaterfall",
  "viewCompact",
  "toggleBasket",
  "openSettings",
] as const;
export type ShortcutAction = (typeof SHORTCUT_ACTIONS)[number];
export type Bindings = Record<ShortcutAction, string[]>;

export const DEFAULT_BINDINGS: Bindings = {
  focusSearch: ["mod+f"],
  viewList: ["mod+1"],
  viewCard: ["mod+2"],
  viewWaterfall: ["mod+3"],
  viewCompact: ["mod+4"],
  toggleBasket: ["mod+b"],
  openSettings: ["mod+,"],
};

const MODIFIERS = new Set(["mod", "shift", "alt"]);

// One or more modifiers joined by "+", then a key name.
export function isCombination(text: unknown): text is string {
  if (typeof text !== "string") return false;
  const parts = text.split("+");
  if (parts.length < 2) return false;
  const key = parts[parts.length - 1];
  return key !== "" && !MODIFIERS.has(key.toLowerCase()) && parts.slice(0, -1).every((m) => MODIFIERS.has(m));
}

// The stored map: an action's list is kept only when every entry is a combination.
export function readKeybindings(value: unknown): Partial<Bindings> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
  const out: Partial<Bindings> = {};
  for (const action of SHORTCUT_ACTIONS) {
    const list = (value as Record<string, unknown>)[action];
    if (Array.isArray(list) && list.every(isCombination)) out[action] = [...list];
  }
  return out;
}

export function effectiveBindings(custom: Partial<Bindings>): Bindings {
  return { ...DEFAULT_BINDINGS, ...custom };
}

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function matches(press: KeyPress, combination: string, mac: boolean): boolean {
  const parts = combination.split("+");
  const key = parts[parts.length - 1];
  const mods = new Set(parts.slice(0, -1));
  const mod = mac ? press.metaKey : press.ctrlKey;
  return (
    press.key.toLowerCase() === key.toLowerCase() &&
    mod === mods.has("mod") &&
    press.shiftKey === mods.has("shift") &&
    press.altKey === mods.has("alt")
  );
}

// The first action, in their fixed order, one of whose combinations matches.
export function actionFor(press: KeyPress, bindings: Bindings, mac: boolean): ShortcutAction | null {
  for (const action of SHORTCUT_ACTIONS) if (bindings[action].some((c) => matches(press, c, mac))) return action;
  return null;
}

export function isMac(): boolean {
  return typeof navigator !== "undefined" && /Mac/i.test(navigator.platform || navigator.userAgent);
}

// Key presses in text fields, selection boxes, editable elements and the code
// editor belong to them.
export function isTextTarget(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return true;
  if ((el as HTMLElement).isContentEditable) return true;
  return el.closest(".cm-editor") !== null;
}
