// The workspace's key bindings and the list view they switch.
import { useEffect, useRef } from "react";
import { actionFor, effectiveBindings, isMac, isTextTarget, readKeybindings, type ShortcutAction } from "./shortcuts";
import { FOLDER_VIEWS, VIEW, read, setting, useSetting, write, type ListView } from "./settings";
import { useWorkspace } from "./store";

export const KEYBINDINGS = setting("lr-keybindings", {}, (v) => readKeybindings(v));

// The toolbar's search box, which the search key takes.
export const SEARCH_BOX = "[data-lr-search]";

// The search box focused with its text chosen: what is typed next replaces it.
export function focusSearchBox() {
  const box = document.querySelector<HTMLInputElement>(SEARCH_BOX);
  box?.focus();
  box?.select();
}

export function useShortcuts(handlers: Record<ShortcutAction, () => void>) {
  const [custom] = useSetting(KEYBINDINGS);
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    const bindings = effectiveBindings(custom);
    const mac = isMac();
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || e.defaultPrevented) return;
      const action = actionFor(e, bindings, mac);
      if (!action) return;
      // Typing goes on undisturbed, but the search's own key in the search
      // box chooses its text again, as a browser's find does.
      const typing = document.activeElement;
      if (isTextTarget(typing) && !(action === "focusSearch" && typing?.matches(SEARCH_BOX))) return;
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
