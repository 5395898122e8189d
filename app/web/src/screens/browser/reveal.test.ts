import { describe, expect, it } from "vitest";
import { revealStep, type PendingReveal } from "./reveal";

describe("revealing a question in the list", () => {
  const asked: PendingReveal = { id: "q7", changes: 0 };
  it("scrolls to it as soon as a list holds it", () => {
    expect(revealStep(asked, ["q1", "q7"], false)).toEqual({ index: 1, pending: null });
  });

  it("waits through one list without it and gives up after the second", () => {
    const first = revealStep(asked, ["q1"], true);
    expect(first).toEqual({ index: null, pending: { id: "q7", changes: 1 } });
    expect(revealStep(first.pending, ["q1", "q7"], true)).toEqual({ index: 1, pending: null });
    expect(revealStep(first.pending, ["q2"], true)).toEqual({ index: null, pending: null });
  });

  it("does not count a look at an unchanged or missing list", () => {
    expect(revealStep(asked, ["q1"], false).pending).toBe(asked);
    expect(revealStep(asked, null, true).pending).toBe(asked);
  });
});
