import { describe, expect, it } from "vitest";
import {
  dragLabel,
  dragStarted,
  dropAction,
  pruneCollapsed,
  readCollapsedMap,
  treeKey,
  visibleRows,
  type Dragged,
  type DropAction,
  type DropTarget,
  type FolderNode,
  type FolderTree,
} from "./folderTree";

const node = (id: string, children: FolderNode[] = [], items: string[] = []): FolderNode => ({
  id,
  name: id.toUpperCase(),
  description: "",
  tags: [],
  items,
  children,
});
const tree: FolderTree = {
  schema: "0.2",
  modificationTime: "2024-01-01T00:00:00Z",
  folders: [node("a", [node("a1", [node("a1x")], ["q1", "q2"]), node("a2")], ["q3"]), node("b")],
};

describe("visibleRows", () => {
  it("indents children and hides those of collapsed folders", () => {
    const rows = visibleRows(tree, new Set(["a1"]));
    expect(rows.map((r) => [r.id, r.depth, r.hasChildren, r.expanded, r.count, r.parentId])).toEqual([
      ["a", 0, true, true, 1, null],
      ["a1", 1, true, false, 2, "a"],
      ["a2", 1, false, false, 0, "a"],
      ["b", 0, false, false, 0, null],
    ]);
    expect(visibleRows(tree, new Set(["a"])).map((r) => r.id)).toEqual(["a", "b"]);
  });

  it("keeps only collapsed ids that still exist", () => {
    expect(pruneCollapsed(["a1x", "gone", "b"], tree)).toEqual(["a1x", "b"]);
  });

  it.each<[string | null, Record<string, string[]>]>([
    [null, {}],
    ["not json", {}],
    ["[1]", {}],
    ['{"/lib":["a",3,"b"],"/other":"x"}', { "/lib": ["a", "b"] }],
  ])("reads the stored map %j", (stored, map) => expect(readCollapsedMap(stored)).toEqual(map));
});

describe("treeKey", () => {
  const rows = visibleRows(tree, new Set(["a1"]));
  it.each<[string | null, string, ReturnType<typeof treeKey>]>([
    ["a", "ArrowDown", { focus: "a1" }],
    ["b", "ArrowDown", { focus: "b" }],
    ["a", "ArrowUp", { focus: "a" }],
    ["a2", "ArrowUp", { focus: "a1" }],
    ["a2", "Home", { focus: "a" }],
    ["a", "End", { focus: "b" }],
    [null, "ArrowDown", { focus: "a1" }],
    ["a1", "ArrowRight", { expand: "a1" }],
    ["a", "ArrowRight", null],
    ["a", "ArrowLeft", { collapse: "a" }],
    ["a1", "ArrowLeft", null],
    ["b", "ArrowLeft", null],
    ["a", "Enter", null],
  ])("%s + %s", (focused, key, action) => expect(treeKey(rows, focused, key)).toEqual(action));

  it("does nothing in an empty tree", () => expect(treeKey([], null, "ArrowDown")).toBeNull());
});

describe("drag and drop", () => {
  const folder: Dragged = { kind: "folder", id: "a2", name: "A2" };
  const question: Dragged = { kind: "question", id: "q9", stem: "已知函数 f(x)=x³−3x，求 f(x) 的极值点并判断其类型，写出完整过程。" };
  it.each<[string, Dragged, DropTarget, DropAction]>([
    ["a question onto a folder", question, { kind: "folder", id: "b" }, { command: "folder_add_question", folderId: "b", qid: "q9" }],
    ["a question onto the root", question, { kind: "root" }, null],
    ["a folder onto another", folder, { kind: "folder", id: "b" }, { command: "folder_move", id: "a2", newParentId: "b" }],
    ["a folder onto itself", folder, { kind: "folder", id: "a2" }, null],
    ["a folder onto the root", folder, { kind: "root" }, { command: "folder_move", id: "a2", newParentId: null }],
  ])("%s", (_, dragged, target, action) => expect(dropAction(dragged, target)).toEqual(action));

  it("starts after 8 px and labels by name or the stem's first 30 characters", () => {
    expect([dragStarted(6, 6), dragStarted(5, 6)]).toEqual([true, false]);
    expect(dragLabel(folder)).toBe("A2");
    expect(dragLabel(question)).toBe(Array.from(question.stem).slice(0, 30).join(""));
    expect(Array.from(dragLabel(question))).toHaveLength(30);
  });
});
