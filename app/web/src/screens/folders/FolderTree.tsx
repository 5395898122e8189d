// The sidebar's folder section: the tree of the open library with its
// keyboard, context menu, inline name fields and drag and drop.
import "./folders.css";
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { callCommand } from "../../frame/commands";
import type { ArgsOf } from "../../frame/commandMap";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { FOLDER_COLLAPSED_BY_LIBRARY, useSetting } from "../../frame/settings";
import { confirmDialog } from "../../frame/shell";
import { useWorkspace } from "../../frame/store";
import { useDismiss } from "../../frame/useDismiss";
import { useT } from "../../texts/react";
import { drop, reportFolderError, useFolderRefresh } from "./actions";
import { DROP_ATTR, startDrag } from "./dnd";
import { pruneCollapsed, treeKey, visibleRows, type FolderRow, type FolderTree as Tree } from "./folderTree";
import { Tooltip } from "../../frame/Tooltip";

// The folder commands that answer with the whole tree.
type TreeCommand = "folder_create" | "folder_rename" | "folder_move" | "folder_delete";

type Inline = { kind: "create"; parentId: string | null } | { kind: "rename"; id: string; name: string };
type Menu = { x: number; y: number; row: FolderRow | null };

function NameField({ label, initial, onCommit, onCancel }: { label: string; initial: string; onCommit: (name: string) => void; onCancel: () => void }) {
  const [value, setValue] = useState(initial);
  const done = useRef(false);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    if (commit && value.trim() !== "") onCommit(value.trim());
    else onCancel();
  };
  return (
    <input
      autoFocus
      className="lr-folder-input"
      aria-label={label}
      placeholder={label}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") {
          e.preventDefault();
          finish(false);
        }
      }}
      onBlur={() => finish(false)}
    />
  );
}

export function FolderTree() {
  const t = useT("editor");
  const library = useLibrary();
  const { view, choose } = useWorkspace();
  const path = library.path;
  const refresh = useFolderRefresh();
  const [tree, setTree] = useState<Tree | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [collapsedMap, setCollapsedMap] = useSetting(FOLDER_COLLAPSED_BY_LIBRARY);
  const [focused, setFocused] = useState<string | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [inline, setInline] = useState<Inline | null>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  useDismiss(menu !== null, menuRef, () => setMenu(null));

  const collapsed = new Set((path && collapsedMap[path]) || []);
  const setCollapsed = (update: (ids: string[]) => string[]) => {
    if (!path) return;
    setCollapsedMap((m) => ({ ...m, [path]: update(m[path] ?? []) }));
  };
  const shownFor = useRef<string | null>(null);
  const prune = useRef(setCollapsed);
  prune.current = setCollapsed;

  useEffect(() => {
    if (!path) return;
    let live = true;
    // Bars only for a library's first load; a reload keeps the rows meanwhile.
    if (shownFor.current !== path) setTree(null);
    shownFor.current = path;
    setError(null);
    callCommand("folder_tree", { library: path }).then(
      (next) => {
        if (!live) return;
        setTree(next);
        prune.current((ids) => pruneCollapsed(ids, next));
      },
      (e) => live && setError(errorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [path, library.reloadCounter, refresh, attempt]);

  const run = async <K extends TreeCommand>(command: K, args: Omit<ArgsOf<K>, "library">) => {
    if (!path) return;
    try {
      const next = await callCommand<TreeCommand>(command, { library: path, ...args } as ArgsOf<K>);
      setTree(next);
    } catch (e) {
      reportFolderError(e);
    }
  };
  const remove = async (row: FolderRow) => {
    if (await confirmDialog(t("folders.confirmDelete"))) await run("folder_delete", { id: row.id });
  };
  const createUnder = (parentId: string | null) => {
    if (parentId) setCollapsed((ids) => ids.filter((x) => x !== parentId));
    setInline({ kind: "create", parentId });
  };

  const openMenu = (e: MouseEvent, row: FolderRow | null) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: Math.min(e.clientX, window.innerWidth - 220), y: Math.min(e.clientY, window.innerHeight - 140), row });
  };

  if (!path) return null;
  const rows = tree ? visibleRows(tree, collapsed) : [];
  const tabStop = rows.some((r) => r.id === focused) ? focused : (rows[0]?.id ?? null);
  const focusRow = (id: string) => {
    setFocused(id);
    listRef.current?.querySelector<HTMLElement>(`[data-folder-id="${CSS.escape(id)}"]`)?.focus();
  };
  const onKey = (e: KeyboardEvent, row: FolderRow) => {
    if (e.target !== e.currentTarget) return;
    const action = treeKey(rows, row.id, e.key);
    if (!action) return;
    e.preventDefault();
    if ("focus" in action) focusRow(action.focus);
    else if ("expand" in action) setCollapsed((ids) => ids.filter((x) => x !== action.expand));
    else setCollapsed((ids) => [...ids, action.collapse]);
  };
  const createField = (parentId: string | null) =>
    inline?.kind === "create" && inline.parentId === parentId ? (
      <li key={"new:" + (parentId ?? "")} className="lr-folder-inline" style={{ paddingLeft: `${(parentId ? (rows.find((r) => r.id === parentId)?.depth ?? 0) + 1 : 0) * 14 + 8}px` }}>
        <NameField
          label={t("folders.nameField")}
          initial=""
          onCancel={() => setInline(null)}
          onCommit={(name) => {
            setInline(null);
            void run("folder_create", { parentId, name });
          }}
        />
      </li>
    ) : null;

  return (
    <section className="lr-folders" aria-label={t("folders.section")}>
      <div className="lr-folders-title" {...{ [DROP_ATTR]: "root" }} onContextMenu={(e) => openMenu(e, null)}>
        <span>{t("folders.section")}</span>
        <Tooltip text={t("folders.newFolder")}>
          <button type="button" className="lr-icon-button" aria-label={t("folders.newFolder")} onClick={() => createUnder(null)}>
            ＋
          </button>
        </Tooltip>
      </div>
      {error !== null ? (
        <div className="lr-folders-error">
          <span>{t("folders.loadFailed", { error })}</span>
          <button type="button" className="lr-link" onClick={() => setAttempt((n) => n + 1)}>
            {t("folders.retry")}
          </button>
        </div>
      ) : tree === null ? (
        <div className="lr-folders-loading" aria-busy="true">
          <div className="lr-pulse" />
          <div className="lr-pulse" />
          <div className="lr-pulse" />
        </div>
      ) : (
        <ul ref={listRef} role="tree" aria-label={t("folders.section")} className="lr-folder-list">
          {createField(null)}
          {rows.length === 0 && inline === null && (
            <li className="lr-muted lr-folders-empty" onContextMenu={(e) => openMenu(e, null)}>
              {t("folders.empty")}
            </li>
          )}
          {rows.map((row) => {
            const selected = view.selection.kind === "folder" && view.selection.folderId === row.id;
            return [
              <li
                key={row.id}
                role="treeitem"
                aria-level={row.depth + 1}
                aria-expanded={row.hasChildren ? row.expanded : undefined}
                aria-selected={selected}
                tabIndex={row.id === tabStop ? 0 : -1}
                data-folder-id={row.id}
                className="lr-folder-row"
                style={{ paddingLeft: `${row.depth * 14 + 4}px` }}
                {...{ [DROP_ATTR]: `folder:${row.id}` }}
                onFocus={(e) => e.target === e.currentTarget && setFocused(row.id)}
                onKeyDown={(e) => onKey(e, row)}
                onContextMenu={(e) => openMenu(e, row)}
              >
                <span
                  className="lr-drag"
                  role="img"
                  aria-label={t("folders.drag", { name: row.name })}
                  onPointerDown={(e) => {
                    e.preventDefault();
                    startDrag(e, { kind: "folder", id: row.id, name: row.name }, (target) => void drop(path, { kind: "folder", id: row.id, name: row.name }, target));
                  }}
                >
                  ⋮⋮
                </span>
                {row.hasChildren ? (
                  <button
                    type="button"
                    tabIndex={-1}
                    className="lr-folder-chevron"
                    aria-label={t(row.expanded ? "folders.collapse" : "folders.expand", { name: row.name })}
                    onClick={() => setCollapsed((ids) => (row.expanded ? [...ids, row.id] : ids.filter((x) => x !== row.id)))}
                  >
                    {row.expanded ? "▾" : "▸"}
                  </button>
                ) : (
                  <span className="lr-folder-chevron" />
                )}
                <span aria-hidden className="lr-folder-icon" data-open={row.expanded || undefined} />
                {inline?.kind === "rename" && inline.id === row.id ? (
                  <NameField
                    label={t("folders.renameField")}
                    initial={inline.name}
                    onCancel={() => setInline(null)}
                    onCommit={(name) => {
                      setInline(null);
                      void run("folder_rename", { id: row.id, name });
                    }}
                  />
                ) : (
                  <button type="button" tabIndex={-1} className="lr-folder-name" aria-current={selected ? "page" : undefined} onClick={() => choose({ kind: "folder", folderId: row.id })}>
                    {row.name}
                  </button>
                )}
                <span className="lr-sidebar-count">{row.count}</span>
              </li>,
              createField(row.id),
            ];
          })}
        </ul>
      )}
      {menu && (
        <div ref={menuRef} role="menu" className="lr-popover lr-contextmenu" style={{ left: menu.x, top: menu.y }} onContextMenu={(e) => e.preventDefault()}>
          {(menu.row
            ? [
                [t("folders.newChild", { name: menu.row.name }), () => createUnder(menu.row!.id)],
                [t("folders.rename"), () => setInline({ kind: "rename", id: menu.row!.id, name: menu.row!.name })],
                [t("folders.delete"), () => void remove(menu.row!)],
              ]
            : [[t("folders.newFolder"), () => createUnder(null)]]
          ).map(([label, action]) => (
            <button
              key={label as string}
              type="button"
              role="menuitem"
              className="lr-menu-item"
              onClick={() => {
                setMenu(null);
                (action as () => void)();
              }}
            >
              {label as string}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}
