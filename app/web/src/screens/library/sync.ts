// What the cloud sync panel and the cloud conflict dialog make of the sync
// commands' replies: the counts of the sync toast and its warnings, the
// deletion list, and which conflict copy a question's dialog shows.
import { readableSystemText } from "../../frame/errors";
import type { CloudConflict, SyncPullResult, SyncPushResult, SyncUnreadable } from "../../frame/wire";
import { currentLanguage, exists, translate } from "../../texts/catalogue";

export interface SyncCounts {
  pushCount: number;
  pullCount: number;
  skipCount: number;
}

export function syncCounts(push: SyncPushResult["push"], pull: SyncPullResult): SyncCounts {
  return {
    pushCount: push.bundled > 0 ? push.bundled : push.created + push.updated,
    pullCount: pull.pulledNew + pull.pulledUpdated,
    skipCount: pull.skippedConflict + pull.conflictsWritten,
  };
}

// Questions that took no part, each once: the push's unreadable ones and
// the pull's, less those the pull lists for media it could not fetch (their
// own warning says so).
export function unreadableCount(push: SyncPushResult["push"] | null, pull: SyncPullResult | null): number {
  const ids = new Set((push?.unreadable ?? []).map((u) => u.localQid));
  for (const u of pull?.unreadable ?? []) if (u.cause !== "media") ids.add(u.localQid);
  return ids.size;
}

// Why a question took no part, in the interface's language: the backend's
// own Chinese reason, or the catalogue's text of its cause.
export function passedOverText(u: SyncUnreadable): string {
  if (currentLanguage() === "zh-CN") return readableSystemText(u.reason);
  const key = `library:sync.causes.${u.cause}`;
  return exists(key) ? translate(key) : translate("library:sync.causes.other");
}

export function mediaUploadFailures(media: SyncPushResult["media"]): number {
  return media.failed.length + (media.error ? 1 : 0);
}

export const DELETION_LISTED = 10;

export function deletionListing(ids: string[]): { items: string; more: number } {
  return { items: ids.slice(0, DELETION_LISTED).join(", "), more: Math.max(0, ids.length - DELETION_LISTED) };
}

export const CONFLICT_MARKER = "<<<<<<<";

export function mergedAdoptable(merged: string | null): boolean {
  return !!merged && !merged.includes(CONFLICT_MARKER);
}

// One element per question: the backend lists them sorted by cloud uuid and
// copy, and "merged" writes the newest copy, the last of its question.
export function conflictsPerQuestion(list: CloudConflict[]): CloudConflict[] {
  const byUuid = new Map<string, CloudConflict>();
  for (const c of list) {
    const seen = byUuid.get(c.cloudUuid);
    if (!seen || c.copyRel > seen.copyRel) byUuid.set(c.cloudUuid, c);
  }
  return [...byUuid.values()];
}
