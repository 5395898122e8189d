// What the conflict and recently-deleted buttons make of their polls.
import type { ConflictList } from "../../frame/wire";
import { readMeta, unquote } from "../question/record";
export type { ConflictList };

export function localConflictTotal(list: ConflictList): number {
  return list.pairs.length + list.orphans.length + list.assets.length + (list.dirs?.length ?? 0);
}

// Only a rising local total notifies; the first poll compares with 0.
export function risenTotal(previous: number, next: number): number | null {
  return next > previous ? next : null;
}

export type FirstConflict =
  | { kind: "text"; id: string; baseName: string; orphan: boolean }
  | { kind: "asset"; id: string }
  | { kind: "dir"; id: string }
  | { kind: "cloud" }
  | null;

export function firstConflict(list: ConflictList, cloudCount: number): FirstConflict {
  const text = list.pairs[0] ?? list.orphans[0];
  if (text) return { kind: "text", id: text.id, baseName: text.baseName, orphan: list.pairs.length === 0 };
  if (list.assets[0]) return { kind: "asset", id: list.assets[0].id };
  if (list.dirs?.[0]) return { kind: "dir", id: list.dirs[0].id };
  return cloudCount > 0 ? { kind: "cloud" } : null;
}

// A poll answer counts only while no later poll has started.
export class PollGate {
  private latest = 0;
  begin(): number {
    return ++this.latest;
  }
  isCurrent(ticket: number): boolean {
    return ticket === this.latest;
  }
}

export function formatSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes < 0) return "—";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

const PREVIEW_CHARS = 80;

export function deletionPreview(text: string): string {
  const chars = Array.from(text);
  return chars.length > PREVIEW_CHARS ? chars.slice(0, PREVIEW_CHARS).join("") + "…" : text;
}

// New entries since the previous poll; the first poll announces nothing.
export function newDeletions(previous: number | null, next: number): number {
  return previous !== null && next > previous ? next - previous : 0;
}

// The question a conflict copy belongs to, by its id: the META id of its
// text once read, else the question folder it lies in (items/<id>.q/…), else
// its file's name (which for every question is "source").
export function conflictQuestion(copyRel: string, baseName: string, text: string | null): string {
  const meta = text === null ? undefined : unquote(readMeta(text).get("id") ?? "").trim();
  if (meta) return meta;
  return /(?:^|\/)([^/]+)\.q\/[^/]+$/.exec(copyRel)?.[1] ?? baseName;
}
