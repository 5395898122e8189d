import { describe, expect, it } from "vitest";
import { OnlyOneQuestion, stageAndApprove, type Call } from "./saveFlow";

// A stand-in for the staging commands, which the backend does not offer yet:
// it records the calls and answers from a script.
function staging(stagedIds: string[][], approve: () => unknown = () => ({ qid: "q-new" })) {
  const calls: [string, Record<string, unknown>][] = [];
  const call = (async (command: string, args: Record<string, unknown>) => {
    calls.push([command, args]);
    if (command === "import_stage_text") return (stagedIds.shift() ?? []).map((item_id) => ({ item_id }));
    if (command === "import_approve") return approve();
    return null;
  }) as Call;
  return { call, calls };
}

describe("saving a new question through staging", () => {
  it("stages, approves and forgets the item", async () => {
    const s = staging([["m1"]]);
    const staged: string[] = [];
    expect(await stageAndApprove(s.call, "/lib", "TEXT", staged)).toBe("q-new");
    expect(s.calls).toEqual([
      ["import_stage_text", { libPath: "/lib", fileName: "new-question.tex", content: "TEXT", intent: "manual_save" }],
      ["import_approve", { libPath: "/lib", itemId: "m1", reassignId: false, markReview: false }],
    ]);
    expect(staged).toEqual([]);
  });

  it("two staged items fail; the next attempt discards both and stages again", async () => {
    const s = staging([["m1", "m2"], ["m3"]]);
    const staged: string[] = [];
    await expect(stageAndApprove(s.call, "/lib", "TWO", staged)).rejects.toBeInstanceOf(OnlyOneQuestion);
    expect(staged).toEqual(["m1", "m2"]);
    await stageAndApprove(s.call, "/lib", "ONE", staged);
    expect(s.calls.slice(1).map(([c, a]) => [c, a.itemId ?? a.content])).toEqual([
      ["import_discard", "m1"],
      ["import_discard", "m2"],
      ["import_stage_text", "ONE"],
      ["import_approve", "m3"],
    ]);
  });

  it("a failed approval keeps the item; the next attempt replaces its text", async () => {
    let refuse = true;
    const s = staging([["m1"]], () => {
      if (refuse) throw { kind: "command", code: "E-X", messageKey: "", detail: "no" };
      return { qid: "q9" };
    });
    const staged: string[] = [];
    await expect(stageAndApprove(s.call, "/lib", "A", staged)).rejects.toMatchObject({ code: "E-X" });
    refuse = false;
    expect(await stageAndApprove(s.call, "/lib", "B", staged)).toBe("q9");
    expect(s.calls.slice(2)).toEqual([
      ["import_update_pending", { libPath: "/lib", itemId: "m1", tex: "B" }],
      ["import_approve", { libPath: "/lib", itemId: "m1", reassignId: false, markReview: false }],
    ]);
  });
});
