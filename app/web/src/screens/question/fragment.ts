// Question markup as pieces to draw: HTML (text with typeset formulas),
// pictures of the question, and rich blocks the backend renders.
import katex from "katex";

export type Piece = { kind: "html"; html: string } | { kind: "image"; path: string } | { kind: "rich"; tex: string };

const RICH = ["lrqtypst", "tikzpicture", "pgfpicture", "tabular", "tabularx", "longtable", "tabu", "tblr", "minipage"];
const RICH_OPEN = new RegExp(`\\\\begin\\{(${RICH.join("|")})(\\*?)\\}`, "g");
const GRAPHICS = /\\includegraphics(?:\[[^\]]*\])?\{([^}]*)\}/g;
const CIRCLED = "①②③④⑤⑥⑦⑧⑨⑩⑪⑫⑬⑭⑮";

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

// Plain text: escaped, then the text commands (one braced argument without
// nested braces) and spacing.
export function textHtml(text: string): string {
  let h = escapeHtml(text);
  h = h.replace(/\\textbf\{([^{}]*)\}/g, "<b>$1</b>");
  h = h.replace(/\\(?:emph|textit)\{([^{}]*)\}/g, "<i>$1</i>");
  h = h.replace(/\\underline\{([^{}]*)\}/g, "<u>$1</u>");
  h = h.replace(/\\zhu\{([^{}]*)\}/g, '<span class="lr-q-zhu">（$1）</span>');
  h = h.replace(/\\score\{([^{}]*)\}/g, '<span class="lr-q-score">（$1 分）</span>');
  h = h.replace(/\\circlednumber\{\s*(\d+)\s*\}/g, (_, n: string) => {
    const i = Number(n);
    return i >= 1 && i <= CIRCLED.length ? CIRCLED[i - 1] : `(${i})`;
  });
  h = h.replace(/\\quad(?![a-zA-Z])|\\,|\\ |~/g, " ");
  // Alignment wrappers carry nothing to draw here.
  h = h.replace(/\\(?:begin|end)\{(?:center|flushleft|flushright)\}/g, "");
  h = h.replace(/\\\\|\n/g, "<br>");
  return h;
}

function tableRules(tex: string): string {
  return tex
    .replace(/\\(?:toprule|midrule|bottomrule)(?:\[[^\]]*\])?/g, "\\hline")
    .replace(/\\(?:cmidrule|cline)(?:\([^)]*\))?(?:\[[^\]]*\])?\{[^}]*\}/g, "");
}

export function formulaHtml(tex: string, display: boolean): string {
  return katex.renderToString(tableRules(tex), { displayMode: display, throwOnError: false, strict: "ignore" });
}

// Formulas between \[ \], $$ $$ (display) and \( \), $ $ (inline); an opening
// without its closing stays text.
export function mathHtml(text: string, highlight: (html: string) => string = (h) => h): string {
  let out = "";
  let plain = "";
  const flush = () => {
    if (plain) out += highlight(textHtml(plain));
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const rest = text.slice(i);
    const pairs: [string, string, boolean][] = [
      ["\\[", "\\]", true],
      ["$$", "$$", true],
      ["\\(", "\\)", false],
      ["$", "$", false],
    ];
    let matched = false;
    for (const [open, close, display] of pairs) {
      if (!rest.startsWith(open)) continue;
      if (open === "$" && i > 0 && text[i - 1] === "\\") break;
      const end = text.indexOf(close, i + open.length);
      if (end < 0) break;
      flush();
      out += formulaHtml(text.slice(i + open.length, end), display);
      i = end + close.length;
      matched = true;
      break;
    }
    if (matched) continue;
    if (text[i] === "\\" && text[i + 1] === "$") {
      plain += "$";
      i += 2;
      continue;
    }
    plain += text[i++];
  }
  flush();
  return out;
}

// Marks every occurrence of the search words in the text between tags and entities.
export function highlighter(query: string): (html: string) => string {
  const words = [...new Set(query.toLowerCase().split(/\s+/).filter(Boolean))].sort((a, b) => b.length - a.length);
  if (!words.length) return (h) => h;
  const re = new RegExp(words.map((w) => escapeHtml(w).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|"), "gi");
  return (html) =>
    html
      .split(/(<[^>]*>|&[#a-zA-Z0-9]+;)/)
      .map((part, k) => (k % 2 === 1 ? part : part.replace(re, (m) => `<mark>${m}</mark>`)))
      .join("");
}

function textPieces(text: string, query: string): Piece[] {
  const out: Piece[] = [];
  const hl = highlighter(query);
  let last = 0;
  for (const m of text.matchAll(GRAPHICS)) {
    if (m.index! > last) out.push({ kind: "html", html: mathHtml(text.slice(last, m.index), hl) });
    out.push({ kind: "image", path: m[1].replaceAll("\\", "/") });
    last = m.index! + m[0].length;
  }
  if (last < text.length) out.push({ kind: "html", html: mathHtml(text.slice(last), hl) });
  return out;
}

export function fragmentPieces(text: string, query = ""): Piece[] {
  const out: Piece[] = [];
  let last = 0;
  RICH_OPEN.lastIndex = 0;
  for (let m; (m = RICH_OPEN.exec(text)); ) {
    const close = `\\end{${m[1]}${m[2]}}`;
    const end = text.indexOf(close, m.index);
    if (end < 0) continue;
    if (m.index > last) out.push(...textPieces(text.slice(last, m.index), query));
    out.push({ kind: "rich", tex: text.slice(m.index, end + close.length) });
    last = end + close.length;
    RICH_OPEN.lastIndex = last;
  }
  if (last < text.length) out.push(...textPieces(text.slice(last), query));
  return out;
}

// The end (UTF-16 index) of the markup unit at `at`: a formula, an
// environment, a braced group or a command with its attached arguments, else
// one character.
export function unitEnd(text: string, at: number): number {
  const closeAfter = (close: string, from: number) => {
    const end = text.indexOf(close, from);
    return end < 0 ? text.length : end + close.length;
  };
  const group = (from: number): number => {
    let depth = 0;
    for (let i = from; i < text.length; i++) {
      if (text[i] === "\\") i++;
      else if (text[i] === "{") depth++;
      else if (text[i] === "}" && --depth === 0) return i + 1;
    }
    return text.length;
  };
  const c = text[at];
  if (text.startsWith("$$", at)) return closeAfter("$$", at + 2);
  if (c === "$") {
    for (let i = at + 1; i < text.length; i++) {
      if (text[i] === "\\") i++;
      else if (text[i] === "$") return i + 1;
    }
    return text.length;
  }
  if (c === "{") return group(at);
  if (c !== "\\") return at + (text.codePointAt(at)! > 0xffff ? 2 : 1);
  const next = text[at + 1] ?? "";
  if (next === "(") return closeAfter("\\)", at + 2);
  if (next === "[") return closeAfter("\\]", at + 2);
  const name = /^[A-Za-z]+/.exec(text.slice(at + 1))?.[0];
  if (!name) return Math.min(text.length, at + 2);
  let end = at + 1 + name.length;
  if (name === "begin") {
    const env = /^\{([^}]*)\}/.exec(text.slice(end))?.[1];
    if (env !== undefined) return closeAfter(`\\end{${env}}`, end);
  }
  // Arguments written right after the name belong to it.
  for (;;) {
    if (text[end] === "{") end = group(end);
    else if (text[end] === "[") end = closeAfter("]", end + 1);
    else return end;
  }
}

// The first `limit` characters of markup, cut only where nothing is open: a
// formula, group or command that the limit falls into is left out whole (or
// kept whole when it is the first thing of the text).
export function cutMarkup(text: string, limit: number): string {
  let at = 0;
  let count = 0;
  while (at < text.length) {
    const end = unitEnd(text, at);
    const length = Array.from(text.slice(at, end)).length;
    if (count + length > limit && at > 0) break;
    count += length;
    at = end;
    if (count >= limit) break;
  }
  return text.slice(0, at);
}
