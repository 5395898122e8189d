import { afterEach, describe, expect, it, vi } from "vitest";
import { checkPayload, noteDrop } from "./events";

const NONCE = "a".repeat(64);

afterEach(() => vi.restoreAllMocks());

describe("event payloads", () => {
  it.each<[string, unknown, string]>([
    ["an array", [{ __nonce: NONCE }], "not-object"],
    ["null", null, "not-object"],
    ["a string", "x", "not-object"],
    ["no nonce", { status: "done" }, "missing-nonce"],
    ["a number as nonce", { __nonce: 7 }, "missing-nonce"],
    ["another nonce", { __nonce: "b".repeat(64) }, "nonce-mismatch"],
  ])("%s is dropped", (_, payload, reason) => {
    expect(checkPayload(payload, NONCE)).toEqual({ ok: false, reason });
  });

  it("hands on the rest of a verified payload unchanged", () => {
    expect(checkPayload({ status: "success", requestId: 3, report: { count: 1 }, __nonce: NONCE }, NONCE)).toEqual({
      ok: true,
      payload: { status: "success", requestId: 3, report: { count: 1 } },
    });
  });

  it("logs the first drop of each event name only", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    noteDrop("library://scan-result", "missing-nonce");
    noteDrop("library://scan-result", "not-object");
    noteDrop("import://progress", "nonce-mismatch");
    expect(warn.mock.calls).toEqual([
      ["[log:warn]", "[event-auth] dropped unauthenticated event", { event: "library://scan-result", reason: "missing-nonce" }],
      ["[log:warn]", "[event-auth] dropped unauthenticated event", { event: "import://progress", reason: "nonce-mismatch" }],
    ]);
  });
});
