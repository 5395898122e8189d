// The display-preference tabs: sidebar entries, pins and bottom-bar modules,
// the context menu's items and the key bindings. Each edits a frame key that
// the workspace applies at once.
import { useEffect, useState } from "react";
import { ACTION_ITEMS, LABEL, TOOL_ITEMS } from "../../frame/ContextMenu";
import {
  BOTTOMBAR_HIDDEN,
  BOTTOM_MODULES,
  BOTTOM_PINNED,
  CONTEXT_MENU,
  HIDEABLE_KINDS,
  LEFT_PINNED,
  RIGHT_PINNED,
  SIDEBAR_HIDDEN,
  useSetting,
  type ContextItem,
  type Setting,
} from "../../frame/settings";
import { SHORTCUT_ACTIONS, effectiveBindings, isMac, type ShortcutAction } from "../../frame/shortcuts";
import { KEYBINDINGS } from "../../frame/useShortcuts";
import { useT } from "../../texts/react";
import { captureKey, displayBindings, resetBinding } from "./model";

function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="lr-settings-check">
      <input type="checkbox" role="switch" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  );
}

// A switch per entry of a "hidden" list: on = shown.
function ShownSwitches<T extends string>({ all, hidden, label }: { all: readonly T[]; hidden: Setting<T[]>; label: (k: T) => string }) {
  const [list, setList] = useSetting(hidden);
  return (
    <div className="lr-settings-switches">
      {all.map((k) => (
        <Switch
          key={k}
          label={label(k)}
          checked={!list.includes(k)}
          onChange={(on) => setList((old) => (on ? old.filter((x) => x !== k) : [...old.filter((x) => x !== k), k]))}
        />
      ))}
    </div>
  );
}

export function SidebarTab() {
  const t = useT("settings");
  const tc = useT();
  return (
    <section aria-label={t("tabs.sidebar")}>
      <p className="lr-muted">{t("sidebarTab.hint")}</p>
      <ShownSwitches all={HIDEABLE_KINDS} hidden={SIDEBAR_HIDDEN} label={(k) => tc("sidebar." + k)} />
    </section>
  );
}

function PinSwitch({ s, label }: { s: Setting<boolean>; label: string }) {
  const [on, set] = useSetting(s);
  return <Switch label={label} checked={on} onChange={set} />;
}

export function LayoutTab() {
  const t = useT("settings");
  return (
    <section aria-label={t("tabs.layout")}>
      <h4>{t("layoutTab.pinned")}</h4>
      <p className="lr-muted lr-small">{t("layoutTab.pinnedHint")}</p>
      <div className="lr-settings-switches">
        <PinSwitch s={LEFT_PINNED} label={t("layoutTab.left")} />
        <PinSwitch s={RIGHT_PINNED} label={t("layoutTab.right")} />
        <PinSwitch s={BOTTOM_PINNED} label={t("layoutTab.bottom")} />
      </div>
      <h4>{t("layoutTab.modules")}</h4>
      <p className="lr-muted lr-small">{t("layoutTab.modulesHint")}</p>
      <ShownSwitches all={BOTTOM_MODULES} hidden={BOTTOMBAR_HIDDEN} label={(k) => t("layoutTab." + k)} />
    </section>
  );
}

const ITEM_ICON: Record<ContextItem, string> = {
  reload: "⟳",
  "view-toggle": "▦",
  "toggle-left": "◧",
  "toggle-right": "◨",
  "toggle-theme": "◐",
  settings: "⚙",
  create: "＋",
};

export function ContextMenuTab() {
  const t = useT("settings");
  const tc = useT();
  const [enabled, setEnabled] = useSetting(CONTEXT_MENU);
  return (
    <section aria-label={t("tabs.ctxmenu")}>
      <p className="lr-muted">{t("ctxmenuTab.hint")}</p>
      <ul className="lr-settings-list">
        {[...ACTION_ITEMS, ...TOOL_ITEMS].map((item) => {
          const on = enabled.includes(item);
          return (
            <li key={item} data-lr-item={item}>
              <span aria-hidden="true" className="lr-settings-icon">
                {ITEM_ICON[item]}
              </span>
              <span>{tc(LABEL[item])}</span>
              {TOOL_ITEMS.includes(item) && <span className="lr-settings-badge">{t("ctxmenuTab.tool")}</span>}
              <button
                type="button"
                className="lr-button"
                aria-pressed={on}
                aria-label={tc(LABEL[item])}
                onClick={() => setEnabled((old) => (on ? old.filter((x) => x !== item) : [...old, item]))}
              >
                {on ? t("ctxmenuTab.on") : t("ctxmenuTab.off")}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function ShortcutsTab() {
  const t = useT("settings");
  const [custom, setCustom] = useSetting(KEYBINDINGS);
  const [capturing, setCapturing] = useState<ShortcutAction | null>(null);
  const [conflict, setConflict] = useState<ShortcutAction | null>(null);
  const mac = isMac();

  // While capturing, key presses reach this handler before any other one.
  useEffect(() => {
    if (!capturing) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      const step = captureKey(e, capturing, custom, mac);
      if (step.kind === "ignore") return;
      if (step.kind === "conflict") setConflict(step.with);
      if (step.kind === "store") setCustom(step.custom);
      setCapturing(null);
    };
    const end = () => setCapturing(null);
    const onPointer = (e: PointerEvent) => {
      if (!(e.target instanceof Element) || !e.target.closest("[data-lr-capture]")) end();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", end);
    document.addEventListener("pointerdown", onPointer, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", end);
      document.removeEventListener("pointerdown", onPointer, true);
    };
  }, [capturing, custom, mac, setCustom]);

  const bindings = effectiveBindings(custom);
  return (
    <section aria-label={t("tabs.shortcuts")}>
      <p className="lr-muted">{t("shortcutsTab.hint")}</p>
      {conflict && (
        <p role="alert" className="lr-error-text">
          {t("shortcutsTab.conflict", { action: t("shortcutsTab." + conflict) })}
        </p>
      )}
      <ul className="lr-settings-list">
        {SHORTCUT_ACTIONS.map((action) => {
          const mine = capturing === action;
          return (
            <li key={action} data-lr-action={action}>
              <span>{t("shortcutsTab." + action)}</span>
              <kbd data-lr-binding>{mine ? t("shortcutsTab.waiting") : displayBindings(bindings[action], mac)}</kbd>
              <button
                type="button"
                className="lr-button"
                data-lr-capture={mine ? "" : undefined}
                onClick={() => {
                  setConflict(null);
                  setCapturing(mine ? null : action);
                }}
              >
                {mine ? t("shortcutsTab.cancel") : t("shortcutsTab.rebind")}
              </button>
              <button
                type="button"
                className="lr-button"
                onClick={() => {
                  setConflict(null);
                  setCustom(resetBinding(custom, action));
                }}
              >
                {t("shortcutsTab.reset")}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
