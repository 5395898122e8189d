// Folder commands shared by the trees, the picker and the drops: every tree
// reloads when one of them changed something.
import { useSyncExternalStore } from "react";
import { callCommand } from "../../frame/commands";
import { toAppError } from "../../frame/errors";
import { reportError } from "../../frame/report";
import { toast } from "../../frame/toasts";
import { translate } from "../../texts/catalogue";
import { dropAction, type Dragged, type DropTarget } from "./folderTree";

let refresh = 0;
const listeners = new Set<() => void>();

export function refreshFolderTrees(): void {
  refresh++;
  for (const l of [...listeners]) l();
}

export function useFolderRefresh(): number {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => refresh,
  );
}

export function reportFolderError(e: unknown): void {
  reportError(toAppError(e));
}

export async function drop(library: string, dragged: Dragged, target: DropTarget): Promise<void> {
  const action = dropAction(dragged, target);
  if (!action) return;
  try {
    if (action.command === "folder_add_question") {
      await callCommand("folder_add_question", { library, folderId: action.folderId, qid: action.qid });
      toast.success(translate("editor:folders.added"));
    } else await callCommand("folder_move", { library, id: action.id, newParentId: action.newParentId });
    refreshFolderTrees();
  } catch (e) {
    reportFolderError(e);
  }
}
