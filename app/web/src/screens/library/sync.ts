// What the cloud sync panel and the cloud conflict dialog make of the sync
// commands' replies: the counts of the sync toast and its warnings, the
// deletion list, and which conflict copy a question's dialog shows.
import type { CloudConflict, SyncPullResult, SyncPushResult } from "../../frame/wire";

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

// Questions that took no part: the push's unreadable ones and the pull's,
// less those the pull counted for media it could not fetch.
export function unreadableCount(push: SyncPushResult["push"] | null, pull: SyncPullResult | null): number {
  const pulled = pull ? Math.max(0, pull.unreadable.length - pull.mediaFailed) : 0;
  return (push?.unreadable.length ?? 0) + pulled;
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
