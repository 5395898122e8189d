import { describe, expect, it } from "vitest";
import { changeCount, diffLines, mergedText, mergeHunks, pickAll, sideSummary, splitLines } from "./lineDiff";

// Every edit script must turn `from` into `to`, and be no longer than needed.
function apply(from: string[], to: string[]) {
  const edits = diffLines(from, to);
  expect(edits.filter((e) => e.op !== "insert").map((e) => e.line)).toEqual(from);
  expect(edits.filter((e) => e.op !== "delete").map((e) => e.line)).toEqual(to);
  return edits.filter((e) => e.op !== "equal").length;
}

describe("splitLines", () => {
  it.each<[string, string[]]>([
    ["", []],
    ["a", ["a"]],
    ["a\nb\n", ["a\n", "b\n"]],
    ["a\r\nb", ["a\r\n", "b"]],
    ["\n\n", ["\n", "\n"]],
  ])("%j", (text, lines) => expect(splitLines(text)).toEqual(lines));
});

describe("diffLines", () => {
  it.each<[string, string[], string[], number]>([
    ["both empty", [], [], 0],
    ["same", ["a", "b"], ["a", "b"], 0],
    ["all inserted", [], ["a", "b"], 2],
    ["all deleted", ["a", "b"], [], 2],
    ["one replaced", ["a", "b", "c"], ["a", "x", "c"], 2],
    ["classic", ["a", "b", "c", "a", "b", "b", "a"], ["c", "b", "a", "b", "a", "c"], 5],
    ["moved block", ["1", "2", "3", "4", "5"], ["4", "5", "1", "2", "3"], 4],
  ])("%s", (_, from, to, length) => expect(apply(from, to)).toBe(length));

  it("tells CRLF lines from LF lines", () => {
    expect(apply(splitLines("a\r\nb\n"), splitLines("a\nb\n"))).toBe(2);
  });
});

describe("mergeHunks and mergedText", () => {
  const mine = "%%LORVIX-META v=0.1\n%% id: q1\n%% difficulty: 60\n%%END-META\nstem mine\nend\n";
  const theirs = "%%LORVIX-META v=0.1\n%% id: q1\n%% difficulty: 40\n%%END-META\nstem theirs\nextra\nend\n";

  it("groups changed runs between context and starts every hunk on mine", () => {
    const hunks = mergeHunks(mine, theirs);
    expect(hunks.map((h) => h.kind)).toEqual(["context", "change", "context", "change", "context"]);
    expect(changeCount(hunks)).toBe(2);
    expect(hunks[3]).toEqual({ kind: "change", mine: ["stem mine"], theirs: ["stem theirs", "extra"], pick: "mine" });
  });

  it.each<[string, string, string, "mine" | "theirs" | "mixed", string]>([
    ["all mine", mine, theirs, "mine", mine.slice(0, -1)],
    ["all theirs gives the copy less one final newline", mine, theirs, "theirs", theirs.slice(0, -1)],
    [
      "mixed",
      mine,
      theirs,
      "mixed",
      "%%LORVIX-META v=0.1\n%% id: q1\n%% difficulty: 60\n%%END-META\nstem theirs\nextra\nend",
    ],
    ["CRLF lines kept", "a\r\nmine\r\nz\r\n", "a\r\ntheirs\r\nz\r\n", "theirs", "a\r\ntheirs\r\nz"],
    ["no final break on mine", "a\nmine", "a\ntheirs\n", "mine", "a\nmine"],
    ["no final break on theirs", "a\nmine\n", "a\ntheirs", "theirs", "a\ntheirs"],
    ["one side empty", "", "x\ny\n", "mine", ""],
    ["identical texts", "a\nb\n", "a\nb\n", "theirs", "a\nb"],
  ])("%s", (_, m, t, pick, merged) => {
    let hunks = mergeHunks(m, t);
    if (pick === "mixed") {
      let n = 0;
      hunks = hunks.map((h) => (h.kind === "change" ? { ...h, pick: n++ === 0 ? "mine" : "theirs" } : h));
    } else hunks = pickAll(hunks, pick);
    expect(mergedText(hunks)).toBe(merged);
  });

  it("shows a side's lines joined, or the empty mark", () => {
    const [change] = mergeHunks("", "x\r\ny\r\n");
    expect(change.kind === "change" && [sideSummary(change.mine, "（空）"), sideSummary(change.theirs, "（空）")]).toEqual(["（空）", "x / y"]);
  });
});

describe("diffLines is a shortest script", () => {
  // Edit distance with inserts and deletes only: n + m - 2·LCS.
  function distance(a: string[], b: string[]): number {
    const lcs = Array.from({ length: a.length + 1 }, () => new Array<number>(b.length + 1).fill(0));
    for (let i = 1; i <= a.length; i++)
      for (let j = 1; j <= b.length; j++)
        lcs[i][j] = a[i - 1] === b[j - 1] ? lcs[i - 1][j - 1] + 1 : Math.max(lcs[i - 1][j], lcs[i][j - 1]);
    return a.length + b.length - 2 * lcs[a.length][b.length];
  }

  it("on random texts over a small alphabet", () => {
    let seed = 7;
    const next = () => (seed = (seed * 48271) % 2147483647) % 3;
    const text = () => Array.from({ length: next() * 4 + next() }, () => "abc"[next()] + "\n");
    for (let round = 0; round < 300; round++) {
      const a = text();
      const b = text();
      expect(apply(a, b)).toBe(distance(a, b));
    }
  });
});
