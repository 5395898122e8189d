import { describe, expect, it } from "vitest";
import type { CloudConflict, SyncPullResult, SyncPushResult } from "../../frame/wire";
import { conflictsPerQuestion, deletionListing, mediaUploadFailures, mergedAdoptable, syncCounts, unreadableCount } from "./sync";

const unread = (n: number) => Array.from({ length: n }, (_, i) => ({ localQid: `q${i}`, reason: "x" }));
const push = (p: Partial<SyncPushResult["push"]>): SyncPushResult["push"] => ({
  created: 0, updated: 0, bundled: 0, partialRejected: 0, unreadable: [], ...p,
});
const pull = (p: Partial<SyncPullResult>): SyncPullResult => ({
  pulledNew: 0, pulledUpdated: 0, skippedConflict: 0, conflictsWritten: 0, unreadable: [], mediaFailed: 0, ...p,
});

describe("the sync toast", () => {
  it.each([
    [push({ created: 3, updated: 2 }), pull({}), { pushCount: 5, pullCount: 0, skipCount: 0 }],
    [push({ created: 3, updated: 2, bundled: 7 }), pull({}), { pushCount: 7, pullCount: 0, skipCount: 0 }],
    [push({}), pull({ pulledNew: 4, pulledUpdated: 1, skippedConflict: 2, conflictsWritten: 3 }), { pushCount: 0, pullCount: 5, skipCount: 5 }],
  ])("counts %o and %o", (p, q, want) => expect(syncCounts(p, q)).toEqual(want));

  it.each([
    [push({ unreadable: unread(2) }), pull({ unreadable: unread(3), mediaFailed: 1 }), 4],
    [push({}), pull({ unreadable: unread(1), mediaFailed: 3 }), 0],
    [push({ unreadable: unread(1) }), null, 1],
    [null, pull({ unreadable: unread(2) }), 2],
  ])("warns of unreadable questions", (p, q, want) => expect(unreadableCount(p, q)).toBe(want));

  it.each([
    [{ failed: [], error: null }, 0],
    [{ failed: [{}, {}], error: null }, 2],
    [{ failed: [{}], error: "断网" }, 2],
    [{ failed: [], error: "断网" }, 1],
  ])("counts failed media uploads", (media, want) => expect(mediaUploadFailures(media)).toBe(want));
});

describe("the deletion confirmation", () => {
  it.each([
    [3, "q0, q1, q2", 0],
    [10, Array.from({ length: 10 }, (_, i) => `q${i}`).join(", "), 0],
    [12, Array.from({ length: 10 }, (_, i) => `q${i}`).join(", "), 2],
  ])("lists %i ids", (n, items, more) => {
    expect(deletionListing(unread(n).map((u) => u.localQid))).toEqual({ items, more });
  });
});

describe("the cloud conflict dialog", () => {
  it.each([
    ["a\n<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n", false],
    ["clean\n", true],
    ["", false],
    [null, false],
  ])("adopts the merge %j only without markers", (merged, want) => expect(mergedAdoptable(merged)).toBe(want));

  it("shows the copy that a merge writes, one per question", () => {
    const c = (uuid: string, copy: string): CloudConflict => ({
      cloudUuid: uuid, localQid: null, copyRel: `.index/sync-conflicts/${uuid}/${copy}`, mine: "m", theirs: "t", merged: copy,
    });
    const list = [c("a", "001-source (云端冲突副本).lrq"), c("a", "002-source (云端冲突副本).lrq"), c("b", "001-source (云端冲突副本).lrq")];
    expect(conflictsPerQuestion(list).map((x) => [x.cloudUuid, x.merged])).toEqual([
      ["a", "002-source (云端冲突副本).lrq"],
      ["b", "001-source (云端冲突副本).lrq"],
    ]);
  });
});
