import { describe, expect, it } from "vitest";
import { countReasons, refusalSummary } from "./packExport";

describe("the reasons a pack's questions are refused", () => {
  const q = (id: string, ...reasons: [number, string][]) => ({
    id,
    message: "",
    reasons: reasons.map(([line, message]) => ({ line, message })),
  });

  it("counts each question once per reason, whatever its lines, the most frequent first", () => {
    expect(
      refusalSummary([
        q("a", [0, "缺少 answer"]),
        q("b", [3, "环境未闭合"], [7, "环境未闭合"], [0, "缺少 answer"]),
        q("c", [0, "缺少 answer"]),
        q("d", [2, "环境未闭合"]),
        q("e", [0, "id 不合法"]),
      ]),
    ).toEqual([
      { message: "缺少 answer", count: 3 },
      { message: "环境未闭合", count: 2 },
      { message: "id 不合法", count: 1 },
    ]);
  });

  it("counts an import's failures by their words", () => {
    expect(countReasons([["a", "x"], ["b", "y"], ["c", "x"]] as const, ([, m]) => [m])).toEqual([
      { message: "x", count: 2 },
      { message: "y", count: 1 },
    ]);
  });
});
