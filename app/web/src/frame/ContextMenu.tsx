// The interface's own right-click menu, in place of the web view's: the
// enabled actions, a separator, the enabled tools.
import { useRef, useState, type ReactNode } from "react";
import { useT } from "../texts/react";
import { CONTEXT_MENU, useSetting, type ContextItem } from "./settings";
import { useDismiss } from "./useDismiss";

export const ACTION_ITEMS: readonly ContextItem[] = ["reload", "view-toggle", "toggle-left", "toggle-right", "toggle-theme"];
export const TOOL_ITEMS: readonly ContextItem[] = ["settings", "create"];

export const LABEL: Record<ContextItem, string> = {
  reload: "layout.reload",
  "view-toggle": "layout.viewToggle",
  "toggle-left": "layout.toggleLeft",
  "toggle-right": "layout.toggleRight",
  "toggle-theme": "layout.toggleTheme",
  settings: "layout.settings",
  create: "layout.create",
};

// Which items show, in order, and whether the separator does.
export function menuItems(enabled: readonly ContextItem[], available: (i: ContextItem) => boolean) {
  const actions = ACTION_ITEMS.filter((i) => enabled.includes(i) && available(i));
  const tools = TOOL_ITEMS.filter((i) => enabled.includes(i) && available(i));
  return { actions, tools, separator: actions.length > 0 && tools.length > 0 };
}

export function ContextMenuArea({
  children,
  run,
  available,
  className,
}: {
  children: ReactNode;
  run: (item: ContextItem) => void;
  available: (item: ContextItem) => boolean;
  className?: string;
}) {
  const t = useT();
  const [enabled] = useSetting(CONTEXT_MENU);
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  const menu = useRef<HTMLDivElement>(null);
  useDismiss(at !== null, menu, () => setAt(null));
  const { actions, tools, separator } = menuItems(enabled, available);
  const item = (i: ContextItem) => (
    <button
      key={i}
      type="button"
      role="menuitem"
      className="lr-menu-item"
      onClick={() => {
        setAt(null);
        run(i);
      }}
    >
      {t(LABEL[i])}
    </button>
  );
  return (
    <div
      className={className}
      onContextMenu={(e) => {
        e.preventDefault();
        setAt({ x: Math.min(e.clientX, window.innerWidth - 200), y: Math.min(e.clientY, window.innerHeight - 260) });
      }}
    >
      {children}
      {at && (actions.length > 0 || tools.length > 0) && (
        <div ref={menu} role="menu" className="lr-popover lr-contextmenu" style={{ left: at.x, top: at.y }}>
          {actions.map(item)}
          {separator && <div role="separator" className="lr-menu-separator" />}
          {tools.map(item)}
        </div>
      )}
    </div>
  );
}
