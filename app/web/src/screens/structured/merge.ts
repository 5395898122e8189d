// META edits made in the dialog's form while the structured editor wrote a
// new text: per key, the editor's value wins where it changed it.
import { CLOSE_META, OPEN_META } from "../editor/metaWriter";
import { setMetaValues } from "./draft";

// Key → raw value of every META line.
function metaLines(text: string): Map<string, string> {
  const out = new Map<string, string>();
  const start = text.indexOf(OPEN_META);
  const end = start < 0 ? -1 : text.indexOf(CLOSE_META, start);
  if (end < 0) return out;
  for (const line of text.slice(start, end).split(/\r?\n/)) {
    const m = /^%%\s*([^:\s]+):\s?(.*)$/.exec(line);
    if (m && !out.has(m[1])) out.set(m[1], m[2]);
  }
  return out;
}

function removeMetaKey(text: string, key: string): string {
  const start = text.indexOf(OPEN_META);
  const end = start < 0 ? -1 : text.indexOf(CLOSE_META, start);
  if (end < 0) return text;
  const line = new RegExp(`^%%\\s*${key.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}:.*\\r?\\n`, "m");
  return text.slice(0, start) + text.slice(start, end).replace(line, "") + text.slice(end);
}

// `edited` came from `base` in the editor; `current` is the dialog's text now.
export function mergeMeta(base: string, edited: string, current: string): string {
  const b = metaLines(base);
  const e = metaLines(edited);
  const c = metaLines(current);
  let out = edited;
  for (const key of new Set([...b.keys(), ...e.keys(), ...c.keys()])) {
    if (e.get(key) !== b.get(key)) continue;
    const kept = c.get(key);
    if (kept === e.get(key)) continue;
    out = kept === undefined ? removeMetaKey(out, key) : setMetaValues(out, [[key, kept]]);
  }
  return out;
}

