// Answer texts of a record: answers put into the stem, the fill answer line
// and the answers of several sources.
import type { QuestionRecord } from "./record";

const PLACEHOLDER = "＿＿＿";
const EMPTY_PAREN = "（   ）";
const UNSAFE = /[\\${}%#&^_~]/;
const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The stem with the answers in place, or null when they stay below.
export function inlineAnswers(r: QuestionRecord): string | null {
  if (r.kind === "fill") {
    if (r.answerAlt.some((a) => a !== "")) return null;
    const answers = r.blanks;
    const slots = r.stem.split(PLACEHOLDER).length - 1;
    if (answers.length === 0 || slots < answers.length) return null;
    if (answers.some((a) => a.trim() === "" || UNSAFE.test(a))) return null;
    let i = 0;
    return r.stem.replaceAll(PLACEHOLDER, (m) => (i < answers.length ? `\\ \\underline{${answers[i++]}}\\ ` : m));
  }
  if (r.kind === "choice") {
    const letters = r.choices.map((c, i) => (c.correct ? LETTERS[i] : "")).join("");
    if (!letters || !r.stem.includes(EMPTY_PAREN)) return null;
    return r.stem.replace(EMPTY_PAREN, `（ ${letters} ）`);
  }
  return null;
}

export function fillAnswerLine(blanks: readonly string[], answerAlt: readonly string[]): string {
  return blanks
    .map((b, i) => {
      const variants = (answerAlt[i] ?? "")
        .split("|")
        .map((v) => v.trim())
        .filter(Boolean);
      return variants.length ? `${b}（或 ${variants.join("、")}）` : b;
    })
    .join("；");
}

// Splits at `sep` unless escaped; "\sep" stands for the character itself.
function splitEscaped(text: string, sep: string): string[] {
  const out: string[] = [];
  let cur = "";
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "\\" && text[i + 1] === sep) {
      cur += sep;
      i++;
    } else if (text[i] === sep) {
      out.push(cur);
      cur = "";
    } else cur += text[i];
  }
  out.push(cur);
  return out;
}

export function sourceAnswers(r: QuestionRecord): { name: string; answers: string }[] {
  if (r.answerSourcesAnswer.length === 0) return [];
  return r.answerSourcesAnswer.map((item, i) => ({
    name: r.answerSourcesName[i] ?? "",
    answers: splitEscaped(item, ";")
      .map((g) =>
        splitEscaped(g, "|")
          .map((v) => v.trim())
          .filter(Boolean)
          .join("、"),
      )
      .filter(Boolean)
      .join("；"),
  }));
}
