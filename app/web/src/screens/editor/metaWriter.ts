// The META block as the editor's form writes it back into a question's text,
// and the one-line editing of its list fields.

export const OPEN_META = "%%LORVIX-META";
export const CLOSE_META = "%%END-META";
const DEFAULT_VERSION = "v=0.1";
const ZWSP = "\u200B";

export const SCALAR_KEYS = [
  "id",
  "type",
  "subject",
  "chapter",
  "difficulty",
  "source",
  "year",
  "score",
  "status",
  "p_value",
  "discrimination",
  "attempts",
] as const;
export type ScalarKey = (typeof SCALAR_KEYS)[number];

export const LIST_KEYS = ["tags", "points", "point_ids", "answer_alt", "answer_sources_name", "answer_sources_answer"] as const;
export type ListKey = (typeof LIST_KEYS)[number];

// Positional lists keep their empty items: item n pairs with item n elsewhere.
export const POSITIONAL_LISTS: ReadonlySet<ListKey> = new Set(["answer_alt", "answer_sources_name", "answer_sources_answer"]);

export const FIELD_KEYS: ReadonlySet<string> = new Set<string>([...SCALAR_KEYS, "answer", ...LIST_KEYS]);

export interface MetaForm {
  version?: string;
  scalars: Partial<Record<ScalarKey, string>>;
  answer?: string;
  // An absent list is not written; an empty one is written as "[]".
  lists: Partial<Record<ListKey, string[]>>;
  // Keys of the block outside the field table, kept as they were.
  extras: Record<string, string>;
}

// One line per value: breaks flattened, markers defused so the block still ends where it should.
function flatten(value: string): string {
  return value
    .replace(/\r\n|\r|\n/g, " ")
    .replaceAll(OPEN_META, "%%" + ZWSP + OPEN_META.slice(2))
    .replaceAll(CLOSE_META, "%%" + ZWSP + CLOSE_META.slice(2));
}

function doubleQuoted(value: string): string {
  return '"' + value.replaceAll("\\", "\\\\").replaceAll('"', '\\"') + '"';
}

// A " #" would start a note; outer blanks would be trimmed away on reading.
export function writeScalar(value: string): string {
  const v = flatten(value);
  return v.includes(" #") || /^\s|\s$/.test(v) ? doubleQuoted(v) : v;
}

export function writeListItem(item: string): string {
  const v = flatten(item);
  if (v === "") return '""';
  return /[,#]/.test(v) || /^["']/.test(v) || v.endsWith("\\") ? doubleQuoted(v) : v;
}

export function writeList(items: readonly string[]): string {
  return "[" + items.map(writeListItem).join(", ") + "]";
}

// The version text after the opening marker of the text's block, if any.
export function headerVersion(text: string): string | undefined {
  const start = text.indexOf(OPEN_META);
  if (start < 0) return undefined;
  const lineEnd = text.slice(start + OPEN_META.length).search(/\r?\n|$/);
  const version = text.slice(start + OPEN_META.length, start + OPEN_META.length + lineEnd).trim();
  return version === "" ? undefined : version;
}

export function writeMetaBlock(form: MetaForm): string {
  const lines = [OPEN_META + " " + (form.version?.trim() || DEFAULT_VERSION)];
  const line = (key: string, value: string) => lines.push(`%% ${key}: ${value}`);
  for (const key of SCALAR_KEYS) {
    const value = form.scalars[key];
    if (value !== undefined && value.trim() !== "") line(key, writeScalar(value));
  }
  if (form.answer !== undefined && form.answer.trim() !== "") line("answer", flatten(form.answer).trim());
  for (const key of LIST_KEYS) {
    const items = form.lists[key];
    if (items !== undefined) line(key, writeList(items));
  }
  for (const key of Object.keys(form.extras).sort()) {
    if (!FIELD_KEYS.has(key)) line(key, writeScalar(form.extras[key]));
  }
  lines.push(CLOSE_META);
  return lines.join("\n");
}

// The text with its block replaced by the form's, or the form's block put in front.
export function applyMetaForm(text: string, form: MetaForm): string {
  const block = writeMetaBlock(form);
  const start = text.indexOf(OPEN_META);
  const end = start < 0 ? -1 : text.indexOf(CLOSE_META, start + OPEN_META.length);
  if (start >= 0 && end >= 0) return text.slice(0, start) + block + text.slice(end + CLOSE_META.length);
  return block + (/^\r?\n/.test(text) ? "\n" : "\n\n") + text;
}

// List fields are edited as one line of items joined by ", ".
export function formatListField(items: readonly string[]): string {
  return items
    .map((item) => {
      // Items that the read-back would split or unquote go in quotes.
      if (!/[,，]/.test(item) && !/^["']/.test(item.trim())) return item;
      return item.includes("'") ? `"${item}"` : `'${item}'`;
    })
    .join(", ");
}

export function parseListField(line: string, positional: boolean): string[] {
  if (line.trim() === "") return [];
  const raw: { text: string; quoted: boolean }[] = [];
  let i = 0;
  while (i <= line.length) {
    while (i < line.length && /\s/.test(line[i]) && line[i] !== ",") i++;
    const quote = line[i];
    if (quote === '"' || quote === "'") {
      const close = line.indexOf(quote, i + 1);
      if (close >= 0) {
        const comma = line.indexOf(",", close + 1);
        const after = line.slice(close + 1, comma < 0 ? line.length : comma);
        if (after.trim() === "") {
          raw.push({ text: line.slice(i + 1, close), quoted: true });
          i = comma < 0 ? line.length + 1 : comma + 1;
          continue;
        }
      }
    }
    const comma = line.indexOf(",", i);
    raw.push({ text: line.slice(i, comma < 0 ? line.length : comma).trim(), quoted: false });
    i = comma < 0 ? line.length + 1 : comma + 1;
  }
  const items = raw.flatMap((r) => (r.quoted ? [r.text] : r.text.split("，").map((s) => s.trim())));
  return positional ? items : items.filter((s) => s !== "");
}
