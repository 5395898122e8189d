import { describe, expect, it } from "vitest";
import { conflictQuestion, deletionPreview, firstConflict, formatSize, localConflictTotal, newDeletions, PollGate, risenTotal, type ConflictList } from "./polls";

const empty: ConflictList = { pairs: [], orphans: [], assets: [] };
const text = (id: string) => ({ id, baseName: id + ".tex" });

describe("conflict polls", () => {
  it("counts every local list, dirs when present", () => {
    expect(localConflictTotal(empty)).toBe(0);
    expect(localConflictTotal({ pairs: [text("p")], orphans: [text("o")], assets: [{ id: "a", fileName: "x.png" }], dirs: [{ id: "d", baseName: "q", copyRel: "q (1)" }] })).toBe(4);
  });

  it.each<[number, number, number | null]>([
    [0, 0, null],
    [0, 2, 2],
    [2, 2, null],
    [3, 1, null],
    [1, 3, 3],
  ])("from %i to %i notifies %s", (prev, next, notified) => expect(risenTotal(prev, next)).toBe(notified));

  it.each<[string, ConflictList, number, ReturnType<typeof firstConflict>]>([
    ["a pair first", { ...empty, pairs: [text("p")], orphans: [text("o")], assets: [{ id: "a", fileName: "x" }] }, 0, { kind: "text", id: "p", baseName: "p.tex", orphan: false }],
    ["then an orphan", { ...empty, orphans: [text("o")], assets: [{ id: "a", fileName: "x" }] }, 0, { kind: "text", id: "o", baseName: "o.tex", orphan: true }],
    ["then an asset", { ...empty, assets: [{ id: "a", fileName: "x" }], dirs: [{ id: "d", baseName: "q", copyRel: "c" }] }, 1, { kind: "asset", id: "a" }],
    ["then a folder", { ...empty, dirs: [{ id: "d", baseName: "q", copyRel: "c" }] }, 1, { kind: "dir", id: "d" }],
    ["then the cloud", empty, 1, { kind: "cloud" }],
    ["nothing", empty, 0, null],
  ])("%s", (_, list, cloud, first) => expect(firstConflict(list, cloud)).toEqual(first));

  it("ignores an overtaken poll", () => {
    const gate = new PollGate();
    const first = gate.begin();
    const second = gate.begin();
    expect([gate.isCurrent(first), gate.isCurrent(second)]).toEqual([false, true]);
  });
});

describe("sizes and previews", () => {
  it.each<[number | undefined, string]>([
    [undefined, "—"],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [5 * 1048576 + 104858, "5.1 MB"],
  ])("%s bytes", (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it("cuts a preview after 80 characters", () => {
    expect(deletionPreview("题".repeat(80))).toBe("题".repeat(80));
    expect(deletionPreview("题".repeat(81))).toBe("题".repeat(80) + "…");
    expect(deletionPreview("𝑥".repeat(81))).toBe("𝑥".repeat(80) + "…");
  });

  it.each<[number | null, number, number]>([
    [null, 3, 0],
    [1, 3, 2],
    [3, 3, 0],
    [3, 1, 0],
  ])("from %s to %i entries announces %i", (prev, next, count) => expect(newDeletions(prev, next)).toBe(count));

  it.each<[string, string, string | null, string]>([
    ["its META id once read", "items/q-a.q/source (conflicted copy).lrq", "%%LORVIX-META v=0.1\n%% id: 'math-7'\n%%END-META\n", "math-7"],
    ["its folder before", "items/q-a.q/source (conflicted copy).lrq", null, "q-a"],
    ["its folder when the text has no id", "items/q-a.q/source (1).lrq", "\\begin{question}x\\end{question}", "q-a"],
    ["its file's name outside a question folder", "loose/source (1).lrq", null, "source"],
  ])("a conflict copy is named by %s", (_, rel, text, name) => expect(conflictQuestion(rel, "source", text)).toBe(name));
});
