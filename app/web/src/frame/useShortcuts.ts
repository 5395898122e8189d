// The workspace's key bindings and the list view they switch.
import { useEffect, useRef } from "react";
import { actionFor, effectiveBindings, isMac, isTextTarget, readKeybindings, type ShortcutAction } from "./shortcuts";
import { FOLDER_VIEWS, VIEW, read, setting, useSetting, write, type ListView } from "./settings";
import { useWorkspace } from "./store";

export const KEYBINDINGS = setting("lr-keybindings", {}, (v) => readKeybindings(v));

export function useShortcuts(handlers: Record<ShortcutAction, () => void>) {
  const [custom] = useSetting(KEYBINDINGS);
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    const bindings = effectiveBindings(custom);
    const mac = isMac();
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || e.defaultPrevented || isTextTarget(document.activeElement)) return;
      const action = actionFor(e, bindings, mac);
      if (!action) return;
      e.preventDefault();
      latest.current[action]();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [custom]);
}

const CYCLE: readonly ListView[] = ["list", "compact", "card", "waterfall"];
export function nextView(v: ListView): ListView {
  return CYCLE[(CYCLE.indexOf(v) + 1) % CYCLE.length];
}

// The list view: a folder's own view wins inside that folder, and changing
// the view there stores it for that folder only.
export function useListView(): [ListView, (v: ListView) => void] {
  const { view } = useWorkspace();
  const [global] = useSetting(VIEW);
  const [folders] = useSetting(FOLDER_VIEWS);
  const folderId = view.selection.kind === "folder" ? view.selection.folderId : null;
  const current = folderId && folders[folderId] ? folders[folderId] : global;
  const set = (v: ListView) => {
    if (folderId) write(FOLDER_VIEWS, { ...read(FOLDER_VIEWS), [folderId]: v });
    else write(VIEW, v);
  };
  return [current, set];
}
