// What the editor tells the teacher after save_question answered.
import { errorCode, errorText, readableSystemText, toAppError } from "../../frame/errors";
import { translator } from "../../texts/catalogue";
import type { SaveOutcome } from "../../frame/wire";
export type { SaveOutcome };

const t = translator("editor");

const SHOWN_DUPLICATES = 5;

export function saveNotes(outcome: SaveOutcome): string[] {
  const notes: string[] = [];
  if (outcome.skipped > 0) notes.push(t("editorView.noteSkipped", { count: outcome.skipped }));
  const dups = outcome.duplicateOf ?? [];
  if (dups.length > 0) {
    const more = dups.length > SHOWN_DUPLICATES ? t("editorView.noteDuplicatesMore", { count: dups.length }) : "";
    notes.push(t("editorView.noteDuplicates", { ids: dups.slice(0, SHOWN_DUPLICATES).join("、"), more }));
  }
  return notes;
}

// `rewritten`: a plugin changed the text on its way to the file, and the
// editor now shows what was saved.
export function saveStatus(outcome: SaveOutcome, rewritten = false): { tone: "ok" | "warn"; text: string } {
  const notes = saveNotes(outcome);
  if (rewritten) notes.unshift(t("editorView.noteRewritten"));
  if (notes.length === 0) return { tone: "ok", text: t("editorView.saved") };
  return { tone: "warn", text: t("editorView.savedWithNotes", { notes: notes.join("；") }) };
}

// "CODE: detail" for a coded error, else its message.
export function failureText(error: unknown): string | undefined {
  if (error === undefined || error === null) return undefined;
  if (typeof error === "object" && !(error instanceof Error)) {
    const o = error as Record<string, unknown>;
    if (typeof o.code === "string" && o.code !== "") return `${o.code}: ${typeof o.detail === "string" ? o.detail : ""}`;
    if (typeof o.message === "string") return o.message;
    if (typeof o.detail === "string") return o.detail;
  }
  return error instanceof Error ? error.message : String(error);
}

function withoutCode(text: string, code: string): string {
  return text.slice(text.indexOf(code) + code.length).replace(/^[\]:：]?\s*/, "");
}

const FIXED: [string, string][] = [
  ["E-FILE-DISKFULL", "editorView.diskFull"],
  ["E-FILE-LOCKED", "editorView.fileLocked"],
  ["E-FILE-WRITE", "editorView.writeFailed"],
  ["E-FILE-INVALID-UTF8", "editorView.invalidUtf8"],
];

// The backend's refusal of another id points to a rename flow the editor
// does not have: say what the teacher can do here instead.
const OTHER_ID = /META id 是 `([^`]*)`，与目标 id `([^`]*)` 不一致/;

// A library that takes no writes is named as every other write names it.
const UNWRITABLE = ["E-CMD-LIBRARY-READ-ONLY", "E-CMD-LIBRARY-NO-PERMISSION"];

export function saveErrorText(error: unknown): string {
  const code = errorCode(error);
  if (code && UNWRITABLE.includes(code)) return errorText(toAppError(error));
  const raw = failureText(error);
  const text = raw === undefined ? undefined : readableSystemText(raw);
  if (text === undefined) return t("editorView.unknownError");
  const other = OTHER_ID.exec(text);
  if (other) return t("editorView.otherId", { newId: other[1], id: other[2] });
  for (const code of ["E-FILE-MISSINGID", "E-FILE-LINT"]) {
    if (text.includes(code)) return t("editorView.saveRejected", { detail: withoutCode(text, code) });
  }
  for (const [code, key] of FIXED) if (text.includes(code)) return t(key);
  if (text.includes("E-CMD-IO")) return t("editorView.ioFailed", { detail: withoutCode(text, "E-CMD-IO") });
  return text;
}
