import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { CloudConflict, SyncCause, SyncPullResult, SyncPushResult } from "../../frame/wire";
import { changeLanguage, initCatalogue } from "../../texts/catalogue";
import {
  conflictsPerQuestion,
  deletionListing,
  mediaUploadFailures,
  mergedAdoptable,
  passedOverText,
  syncCounts,
  unreadableCount,
} from "./sync";

const unread = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ localQid: `q${i}`, reason: "x", cause: "unreadableSource" as SyncCause }));
const push = (p: Partial<SyncPushResult["push"]>): SyncPushResult["push"] => ({
  pushed: 0, created: 0, updated: 0, skipped: 0, skippedWriteback: 0, rebuiltFromManifest: 0, unreadable: [],
  hashMismatch: 0, deletedPushed: 0, rev: 0, bundled: 0, partialRejected: 0, ...p,
});
const pull = (p: Partial<SyncPullResult>): SyncPullResult => ({
  pulledNew: 0, pulledUpdated: 0, mediaHydrated: 0, mediaFailed: 0, deletedLocal: 0, mergedWritten: 0,
  conflictsWritten: 0, skippedConflict: 0, renamed: 0, unreadable: [], ...p,
});

describe("the sync toast", () => {
  it.each([
    [push({ created: 3, updated: 2 }), pull({}), { pushCount: 5, pullCount: 0, skipCount: 0 }],
    [push({ created: 3, updated: 2, bundled: 7 }), pull({}), { pushCount: 7, pullCount: 0, skipCount: 0 }],
    [push({}), pull({ pulledNew: 4, pulledUpdated: 1, skippedConflict: 2, conflictsWritten: 3 }), { pushCount: 0, pullCount: 5, skipCount: 5 }],
  ])("counts %o and %o", (p, q, want) => expect(syncCounts(p, q)).toEqual(want));

  const media = (qid: string) => ({ localQid: qid, reason: "a.png：媒体 hash 校验失败", cause: "media" as SyncCause });
  it.each([
    [push({ unreadable: unread(2) }), pull({ unreadable: [...unread(3), media("q7")], mediaFailed: 1 }), 3],
    [push({}), pull({ unreadable: [media("q1"), media("q2")], mediaFailed: 2 }), 0],
    [push({ unreadable: unread(1) }), null, 1],
    [null, pull({ unreadable: unread(2) }), 2],
  ])("warns of each question left out once", (p, q, want) => expect(unreadableCount(p, q)).toBe(want));

  const uploads = (failed: number, error: string | null): SyncPushResult["media"] => ({
    uploaded: 0, deduped: 0, refsRegistered: 0,
    failed: Array.from({ length: failed }, (_, i) => ({ hash: `h${i}`, filename: `${i}.png`, reason: "x" })), error,
  });
  it.each([
    [uploads(0, null), 0],
    [uploads(2, null), 2],
    [uploads(1, "断网"), 2],
    [uploads(0, "断网"), 1],
  ])("counts failed media uploads", (media, want) => expect(mediaUploadFailures(media)).toBe(want));
});

describe("a question passed over", () => {
  beforeAll(() => void initCatalogue("zh-CN"));
  afterAll(async () => void (await changeLanguage("zh-CN")));
  const taken = { localQid: "q1", reason: "本地已有同名文件 items/q1.q/source.lrq，内容与云端的这道题不同，没有覆盖", cause: "pathExists" as SyncCause };
  const denied = { localQid: "q2", reason: "读本地内容失败，无法三方合并：Permission denied（系统错误 13）", cause: "readFailed" as SyncCause };

  it("says the backend's own words in Chinese, the system's words made readable", () => {
    expect(passedOverText(taken)).toBe(taken.reason);
    expect(passedOverText(denied)).not.toContain("Permission denied");
  });

  it("names the cause in English, never the Chinese reason", async () => {
    await changeLanguage("en");
    expect(passedOverText(taken)).toBe("a local file of the same name holds other content; it was not overwritten");
    expect(passedOverText({ ...denied, cause: "somethingNew" as SyncCause })).toBe("it took no part in the sync");
  });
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
