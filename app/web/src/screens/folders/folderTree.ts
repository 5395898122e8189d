// The folder tree as the sidebar shows it: visible rows, the keyboard, the
// collapsed set kept per library, and what a drop does.
import type { FolderNode, FolderTree } from "../../frame/wire";
export type { FolderNode, FolderTree };

export interface FolderRow {
  id: string;
  name: string;
  depth: number;
  hasChildren: boolean;
  expanded: boolean;
  count: number;
  parentId: string | null;
}

function walk(nodes: readonly FolderNode[], visit: (node: FolderNode) => void): void {
  for (const node of nodes) {
    visit(node);
    walk(node.children, visit);
  }
}

export function folderIds(tree: FolderTree): Set<string> {
  const ids = new Set<string>();
  walk(tree.folders, (n) => ids.add(n.id));
  return ids;
}

// After a load, forget collapsed ids of folders that no longer exist.
export function pruneCollapsed(collapsed: readonly string[], tree: FolderTree): string[] {
  const ids = folderIds(tree);
  return collapsed.filter((id) => ids.has(id));
}

export type CollapsedByLibrary = Record<string, string[]>;

// The stored map, read leniently: anything malformed counts as nothing collapsed.
export function readCollapsedMap(stored: string | null): CollapsedByLibrary {
  if (stored === null) return {};
  try {
    const value: unknown = JSON.parse(stored);
    if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
    const map: CollapsedByLibrary = {};
    for (const [lib, ids] of Object.entries(value)) {
      if (Array.isArray(ids)) map[lib] = ids.filter((id): id is string => typeof id === "string");
    }
    return map;
  } catch {
    return {};
  }
}

export function visibleRows(tree: FolderTree, collapsed: ReadonlySet<string>): FolderRow[] {
  const rows: FolderRow[] = [];
  const add = (nodes: readonly FolderNode[], depth: number, parentId: string | null) => {
    for (const n of nodes) {
      const expanded = n.children.length > 0 && !collapsed.has(n.id);
      rows.push({ id: n.id, name: n.name, depth, hasChildren: n.children.length > 0, expanded, count: n.items.length, parentId });
      if (expanded) add(n.children, depth + 1, n.id);
    }
  };
  add(tree.folders, 0, null);
  return rows;
}

export type TreeKeyAction = { focus: string } | { expand: string } | { collapse: string } | null;

export function treeKey(rows: readonly FolderRow[], focused: string | null, key: string): TreeKeyAction {
  if (rows.length === 0) return null;
  const at = Math.max(
    rows.findIndex((r) => r.id === focused),
    0,
  );
  const row = rows[at];
  switch (key) {
    case "ArrowDown":
      return { focus: rows[Math.min(at + 1, rows.length - 1)].id };
    case "ArrowUp":
      return { focus: rows[Math.max(at - 1, 0)].id };
    case "Home":
      return { focus: rows[0].id };
    case "End":
      return { focus: rows[rows.length - 1].id };
    case "ArrowRight":
      return row.hasChildren && !row.expanded ? { expand: row.id } : null;
    case "ArrowLeft":
      return row.hasChildren && row.expanded ? { collapse: row.id } : null;
    default:
      return null;
  }
}

export const DRAG_THRESHOLD_PX = 8;

export function dragStarted(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= DRAG_THRESHOLD_PX;
}

export type Dragged = { kind: "folder"; id: string; name: string } | { kind: "question"; id: string; stem: string };
export type DropTarget = { kind: "folder"; id: string } | { kind: "root" };
export type DropAction =
  | { command: "folder_move"; id: string; newParentId: string | null }
  | { command: "folder_add_question"; folderId: string; qid: string }
  | null;

export function dropAction(dragged: Dragged, target: DropTarget): DropAction {
  if (dragged.kind === "question") {
    return target.kind === "folder" ? { command: "folder_add_question", folderId: target.id, qid: dragged.id } : null;
  }
  if (target.kind === "root") return { command: "folder_move", id: dragged.id, newParentId: null };
  return target.id === dragged.id ? null : { command: "folder_move", id: dragged.id, newParentId: target.id };
}

const LABEL_CHARS = 30;

export function dragLabel(dragged: Dragged): string {
  return dragged.kind === "folder" ? dragged.name : Array.from(dragged.stem).slice(0, LABEL_CHARS).join("");
}
