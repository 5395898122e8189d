// The account screens' rules that do not need a screen: which notification
// categories are offered, a contribution's status, the e-mail field checks
// and how long a failure text may be.
import type { Contribution } from "../../frame/wire";

export const WECHAT_CATEGORIES = ["sync_event", "release_announcement"] as const;
export type WechatCategory = (typeof WECHAT_CATEGORIES)[number];

export function offeredCategories(list: readonly unknown[] | null | undefined): WechatCategory[] {
  const given = new Set(list ?? []);
  return WECHAT_CATEGORIES.filter((c) => given.has(c));
}

const HOUR_MS = 3_600_000;
const REVOKE_WINDOW_HOURS = 24;

export type ContributionStatus =
  | { kind: "purged" }
  | { kind: "revoking"; hoursLeft: number | null }
  | { kind: "active" };

// While revoking: the hours left of the 24 after the revocation, rounded
// up; null once they have passed (or the time cannot be read).
export function contributionStatus(c: Contribution, now: number): ContributionStatus {
  if (c.purgeCompletedAt) return { kind: "purged" };
  if (!c.revokedAt) return { kind: "active" };
  const at = Date.parse(c.revokedAt);
  if (Number.isNaN(at)) return { kind: "revoking", hoursLeft: null };
  const left = Math.ceil(REVOKE_WINDOW_HOURS - (now - at) / HOUR_MS);
  return { kind: "revoking", hoursLeft: left > 0 ? Math.min(left, REVOKE_WINDOW_HOURS) : null };
}

export const RESEND_KEY_PREFIX = "re_";

export function validApiKey(key: string): boolean {
  const k = key.trim();
  return k.startsWith(RESEND_KEY_PREFIX) && k.length > RESEND_KEY_PREFIX.length && !/\s/.test(k);
}

// local part, "@", a domain with at least one dot; no blanks anywhere.
export function validAddress(address: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(address.trim());
}

export const FAILURE_TEXT_LIMIT = 120;

export function cutText(text: string, limit = FAILURE_TEXT_LIMIT): string {
  const chars = Array.from(text);
  return chars.length > limit ? chars.slice(0, limit).join("") + "…" : text;
}
