// Failed commands as the interface reads them: the backend's AppError by its
// kind, or anything else kept as "unknown", and the texts made from them.
import { currentLanguage, exists, translate } from "../texts/catalogue";

export type FileEventKind =
  | "conflictedCopy"
  | "diskFull"
  | "locked"
  | "renamed"
  | "invalidUtf8"
  | "missingId"
  | "writeFailed"
  | "corruptLibrary";

export type AppError =
  | { kind: "command"; code: string; messageKey: string; detail: string; context?: { retry?: boolean } & object }
  | { kind: "external"; code: string; messageKey: string; detail: string; retryable?: boolean }
  | { kind: "lint"; rule: string; file: string; line: number; messageKey: string; severity: string }
  | { kind: "backgroundTask"; messageKey: string; detail: string }
  | { kind: "fileEvent"; event: FileEventKind; severity: string; detail: string }
  | { kind: "panic"; message: string; location?: string | null }
  | { kind: "unknown"; raw: unknown };

const KINDS = new Set(["command", "external", "lint", "backgroundTask", "fileEvent", "panic"]);

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function scriptMessage(v: unknown): string | undefined {
  return v instanceof Error ? v.message : undefined;
}

export function toAppError(value: unknown): AppError {
  if (isObject(value) && typeof value.kind === "string" && KINDS.has(value.kind)) return value as AppError;
  return { kind: "unknown", raw: value };
}

// The backend's texts carry the system's own words where a file, the
// network or SQLite failed ("Read-only file system（系统错误 30）", "unable to
// open database file"): on screen they read in the interface's language.
// Texts kept from older versions say "Read-only file system (os error 30)".
const OS_ERROR = /[A-Za-z][A-Za-z0-9 ,'/-]*?(?: \(os error (\d+)\)|（系统错误 (\d+)）)/g;
// The same inside a sentence, where the backend already names it ours:
// "（系统错误 20：Not a directory）".
const OS_ERROR_IN_SENTENCE = /（系统错误 (\d+)：[A-Za-z][A-Za-z0-9 ,'/-]*）/g;
const SQLITE_WORDS: readonly [string, string][] = [
  ["unable to open database file", "cantOpen"],
  ["attempt to write a readonly database", "readOnly"],
  ["database is locked", "locked"],
  ["disk I/O error", "ioError"],
  ["database or disk is full", "full"],
  ["file is not a database", "notADatabase"],
  ["database disk image is malformed", "malformed"],
];

export function readableSystemText(text: string): string {
  let out = text.replace(OS_ERROR, (_, older: string | undefined, own: string | undefined) => {
    const code = older ?? own ?? "";
    const cause = `common:system.os.${code}`;
    return exists(cause) ? translate("common:system.withCode", { cause: translate(cause), code }) : translate("common:system.code", { code });
  });
  out = out.replace(OS_ERROR_IN_SENTENCE, (whole: string, code: string) => {
    const cause = `common:system.os.${code}`;
    return exists(cause) ? translate("common:system.inSentence", { cause: translate(cause), code }) : whole;
  });
  for (const [words, key] of SQLITE_WORDS) if (out.includes(words)) out = out.replaceAll(words, translate(`common:system.sqlite.${key}`));
  return out;
}

// A failure kept as text by a batch ("E-CMD-IMPORT-LINT: id `x` 已存在于题库"),
// as a teacher reads it: without the code in front.
const RECORDED_CODE = /^(?:\[[A-Z][A-Z0-9_-]*\]|E-[A-Z0-9_-]+:)\s*/;
export function recordedFailure(text: string): string {
  return readableSystemText(text.replace(RECORDED_CODE, ""));
}

// The text most screens put in an error toast.
export function errorMessage(value: unknown): string {
  if (typeof value === "string") return readableSystemText(value);
  if (isObject(value) || value instanceof Error) {
    const o = value as Record<string, unknown>;
    if (typeof o.detail === "string" && o.detail !== "") return readableSystemText(o.detail);
    if (typeof o.code === "string" && o.code !== "") return o.code;
  }
  const message = scriptMessage(value);
  if (message !== undefined) return readableSystemText(message);
  try {
    const text = JSON.stringify(value);
    if (typeof text === "string") return text;
  } catch {
    // fall through to the text form
  }
  return String(value);
}

// Three Latin words in a row: an outside library's own sentence (curl's
// "Could not resolve host", libzip's "Not a zip archive"), not the name of a
// service or a file kind.
const FOREIGN_WORDS = /[A-Za-z][A-Za-z']*(?:[ ,:;-]+[A-Za-z][A-Za-z']*){2,}/;

// What a toast says of a failure: in a Chinese interface a text that carries
// a library's English reads in the interface's own words, chosen by the
// failure's code (errors:byCode), with the whole text behind "详情".
export function failureParts(value: unknown): { text: string; detail?: string } {
  const text = errorMessage(value);
  if (currentLanguage() !== "zh-CN" || !FOREIGN_WORDS.test(text)) return { text };
  const code = errorCode(value) ?? "";
  const own = `errors:byCode.${code.replaceAll("_", "-")}`;
  const messageKey = isObject(value) && typeof value.messageKey === "string" ? value.messageKey : undefined;
  const words = code && exists(own) ? translate(own) : hasMessageKey(messageKey) ? resolveMessageKey(messageKey) : translate("errors:incomplete");
  const shown = code && !text.startsWith(code) ? `${code}: ${text}` : text;
  return { text: words, detail: shown };
}

const LEADING_CODE = /^(?:\[([A-Z][A-Z0-9_-]*)\]|([A-Z][A-Z0-9_-]*))/;

// The leading code of a failure: "[E_CMD_PARSE] …" gives "E_CMD_PARSE".
export function errorCode(value: unknown): string | undefined {
  const text = typeof value === "string" ? value : scriptMessage(value);
  if (text !== undefined) {
    const m = LEADING_CODE.exec(text);
    return m ? (m[1] ?? m[2]) : undefined;
  }
  if (isObject(value) && typeof value.code === "string") return value.code;
  return undefined;
}

export function sameCode(code: string | undefined | null, expected: string): boolean {
  if (!code) return false;
  return code.replaceAll("_", "-") === expected.replaceAll("_", "-");
}

const CODE_IN_TEXT = /[EV]-[A-Z0-9-]+/;

// The code and kind that "error.occurred" records for a failed call.
export function analyticsCodeKind(value: unknown): { code: string; kind: string } {
  const fromText = (text: string) => CODE_IN_TEXT.exec(text)?.[0] ?? "unknown";
  if (value instanceof Error) return { code: fromText(value.message), kind: "error" };
  if (isObject(value)) {
    const kind = typeof value.kind === "string" ? value.kind : "unknown";
    const code =
      typeof value.code === "string" ? value.code : typeof value.rule === "string" ? value.rule : "unknown";
    return { code, kind };
  }
  if (typeof value === "string") return { code: fromText(value), kind: "string" };
  return { code: "unknown", kind: "unknown" };
}

// "errors.cmd.io" → "errors:cmd.io".
function catalogueKey(messageKey: string): string {
  const dot = messageKey.indexOf(".");
  return dot < 0 ? messageKey : messageKey.slice(0, dot) + ":" + messageKey.slice(dot + 1);
}

function unknownText(): string {
  return translate("errors:unknown");
}

// A backend message key as text; a key the catalogue lacks shows the detail
// in Chinese (the backend's details are Chinese) and the unknown-error text
// in English.
export function resolveMessageKey(messageKey: string | undefined, detail?: string): string {
  if (messageKey) {
    const key = catalogueKey(messageKey);
    if (exists(key)) return translate(key);
  }
  if (currentLanguage() === "zh-CN" && detail) return readableSystemText(detail);
  return unknownText();
}

export function hasMessageKey(messageKey: string | undefined): boolean {
  return !!messageKey && exists(catalogueKey(messageKey));
}

// The text reportError shows for an error, without showing or storing it.
export function errorText(error: AppError): string {
  switch (error.kind) {
    case "command":
    case "external":
    case "backgroundTask":
      return resolveMessageKey(error.messageKey, error.detail);
    case "fileEvent":
      return resolveMessageKey("errors.file." + error.event, error.detail);
    case "lint":
      return hasMessageKey(error.messageKey)
        ? resolveMessageKey(error.messageKey)
        : `${error.file}:${error.line} ${error.rule}`;
    case "panic":
      return translate("errors:panic", { message: error.message });
    case "unknown":
      return unknownText();
  }
}

export function isBlocking(error: AppError): boolean {
  if (error.kind === "panic") return true;
  return (
    error.kind === "fileEvent" &&
    error.severity === "error" &&
    (error.event === "diskFull" || error.event === "corruptLibrary")
  );
}
