// The text and status after media files went through ingest_media.
import { translator } from "../../texts/catalogue";
import type { IngestResult } from "../../frame/wire";
export type { IngestResult };

const t = translator("editor");

export type IngestAttempt = { fileName: string } & ({ ok: true; result: IngestResult } | { ok: false; error: string });

export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

// One anchor comment per imported file, each on a line of its own at the end.
export function appendAnchors(text: string, attempts: readonly IngestAttempt[]): string {
  let out = text;
  for (const a of attempts) {
    if (!a.ok) continue;
    if (out !== "" && !out.endsWith("\n")) out += "\n";
    out += t("editorView.mediaAnchor", {
      fileName: a.fileName.replace(/\r\n|\r|\n/g, "_"),
      placement: t(a.result.placement === "shared" ? "editorView.placement.shared" : "editorView.placement.entity"),
      dedupSuffix: a.result.deduped ? t("editorView.mediaDedup") : "",
    });
  }
  return out;
}

export function mediaStatus(attempts: readonly IngestAttempt[]): { tone: "ok" | "warn" | "error"; text: string } | null {
  const failed = attempts.filter((a) => !a.ok);
  const ok = attempts.length - failed.length;
  if (attempts.length === 0) return null;
  if (failed.length === 0) return { tone: "ok", text: t("editorView.mediaAllImported", { count: ok }) };
  const first = failed[0] as IngestAttempt & { ok: false };
  if (ok === 0) return { tone: "error", text: t("editorView.mediaAllFailed", { count: failed.length, error: first.error }) };
  return { tone: "warn", text: t("editorView.mediaSomeFailed", { ok, fail: failed.length, file: first.fileName }) };
}

// The picker's filter: the picture, audio and video kinds the display knows.
export const MEDIA_EXTENSIONS = [
  "png", "jpg", "jpeg", "gif", "svg", "webp", "pdf",
  "mp3", "m4a", "wav", "aac", "flac", "ogg",
  "mp4", "mov", "m4v", "webm", "mkv", "avi",
] as const;
