import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sameCode } from "../../frame/errors";
import { AvatarCache, initialLetter } from "../../frame/session";
import type { Contribution } from "../../frame/wire";
import { contributionStatus, cutText, offeredCategories, validAddress, validApiKey } from "./model";

describe("avatar cache", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shares one call per key and evicts the least recently used of eight", async () => {
    const cache = new AvatarCache();
    const calls: string[] = [];
    const fetch = (k: string) => () => {
      calls.push(k);
      return Promise.resolve(`data:${k}`);
    };
    const [a, b] = [cache.get("u", "p0", fetch("p0")), cache.get("u", "p0", fetch("p0"))];
    expect(await a).toBe("data:p0");
    expect(await b).toBe("data:p0");
    expect(calls).toEqual(["p0"]);
    for (let i = 1; i < 8; i++) await cache.get("u", `p${i}`, fetch(`p${i}`));
    await cache.get("u", "p0", fetch("p0")); // p0 is now the most recent, p1 the oldest
    await cache.get("u", "p8", fetch("p8"));
    expect(cache.size).toBe(8);
    calls.length = 0;
    await cache.get("u", "p0", fetch("p0"));
    await cache.get("u", "p1", fetch("p1"));
    expect(calls).toEqual(["p1"]);
  });

  it("keys by subject and picture together", async () => {
    const cache = new AvatarCache();
    const fetch = vi.fn(() => Promise.resolve("x"));
    await cache.get("u1", "p", fetch);
    await cache.get("u2", "p", fetch);
    await cache.get("u1", null, fetch);
    expect(fetch).toHaveBeenCalledTimes(3);
  });

  it("answers no avatar after 30 s and for a failed or empty answer", async () => {
    const cache = new AvatarCache();
    const hanging = cache.get("u", "slow", () => new Promise(() => {}));
    await vi.advanceTimersByTimeAsync(29_999);
    let settled = false;
    void hanging.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await hanging).toBeNull();
    expect(await cache.get("u", "bad", () => Promise.reject(new Error("x")))).toBeNull();
    expect(await cache.get("u", "empty", () => Promise.resolve(""))).toBeNull();
  });

  it("asks again after clearing", async () => {
    const cache = new AvatarCache();
    const fetch = vi.fn(() => Promise.resolve("x"));
    await cache.get("u", "p", fetch);
    cache.clear();
    expect(cache.size).toBe(0);
    await cache.get("u", "p", fetch);
    expect(fetch).toHaveBeenCalledTimes(2);
  });
});

describe("initial letter", () => {
  it.each([
    [{ name: "zhang wei", email: "z@x.cn" }, "Z"],
    [{ name: "", email: "li@x.cn" }, "L"],
    [{ name: "  ", email: null }, null],
    [{ name: "王老师", email: "w@x.cn" }, "王"],
    [{ name: null, email: null }, null],
    [{ name: "😀a", email: null }, "😀"],
    [null, null],
  ])("%j → %s", (session, letter) => expect(initialLetter(session)).toBe(letter));
});

describe("contribution status", () => {
  const now = Date.parse("2026-03-02T12:00:00Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const H = 3_600_000;
  const row = (over: Partial<Contribution>): Contribution => ({
    contributionId: "c",
    questionHash: "h",
    contributedAt: "2026-03-01T00:00:00Z",
    revokedAt: null,
    purgeCompletedAt: null,
    ...over,
  });
  it.each([
    ["active", {}, { kind: "active" }],
    ["revoked 23 h 10 min ago", { revokedAt: ago(23 * H + 10 * 60_000) }, { kind: "revoking", hoursLeft: 1 }],
    ["revoked just now", { revokedAt: ago(0) }, { kind: "revoking", hoursLeft: 24 }],
    ["revoked 30 min ago", { revokedAt: ago(30 * 60_000) }, { kind: "revoking", hoursLeft: 24 }],
    ["revoked exactly 24 h ago", { revokedAt: ago(24 * H) }, { kind: "revoking", hoursLeft: null }],
    ["revoked 25 h ago", { revokedAt: ago(25 * H) }, { kind: "revoking", hoursLeft: null }],
    ["purged", { revokedAt: ago(30 * H), purgeCompletedAt: ago(H) }, { kind: "purged" }],
  ])("%s", (_name, over, status) => expect(contributionStatus(row(over), now)).toEqual(status));
});

describe("offered categories", () => {
  it.each([
    [["sync_event", "marketing", "release_announcement"], ["sync_event", "release_announcement"]],
    [["release_announcement", "sync_event"], ["sync_event", "release_announcement"]],
    [["other"], []],
    [null, []],
  ])("%j → %j", (given, offered) => expect(offeredCategories(given)).toEqual(offered));
});

describe("e-mail checks", () => {
  it.each([
    ["re_abc123", true],
    ["  re_abc123  ", true],
    ["re_", false],
    ["sk_abc", false],
    ["re_ab c", false],
    ["re_ab\tc", false],
    ["RE_abc", false],
  ])("key %j → %s", (key, ok) => expect(validApiKey(key)).toBe(ok));

  it.each([
    ["t@school.edu.cn", true],
    [" t@school.cn ", true],
    ["t@localhost", false],
    ["t school@x.cn", false],
    ["@x.cn", false],
    ["t@.cn", false],
    ["t@x.", false],
    ["t@@x.cn", false],
  ])("address %j → %s", (address, ok) => expect(validAddress(address)).toBe(ok));
});

describe("failure text cut", () => {
  it.each([
    ["a".repeat(120), "a".repeat(120)],
    ["a".repeat(121), "a".repeat(120) + "…"],
    ["错".repeat(130), "错".repeat(120) + "…"],
    ["", ""],
  ])("%#", (text, shown) => expect(cutText(text)).toBe(shown));
});

describe("error-code match", () => {
  it.each([
    ["E-WECHAT-NOT-LOGGED-IN", true],
    ["E_WECHAT_NOT_LOGGED_IN", true],
    ["E-WECHAT_NOT-LOGGED_IN", true],
    ["E-WECHAT-INTERNAL", false],
    [undefined, false],
  ])("%s", (code, same) => expect(sameCode(code, "E-WECHAT-NOT-LOGGED-IN")).toBe(same));
});
