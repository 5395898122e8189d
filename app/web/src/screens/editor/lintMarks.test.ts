import { Text } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import { lintMarks, type Diagnostic } from "./lintMarks";

const doc = Text.of(["%%LORVIX-META v=0.1", "%% id: q1", "", "\\begin{question}"]);
const at = (line: number): Diagnostic => ({ rule: "L001", severity: "error", message: "缺少 END-META", line });

describe("lintMarks", () => {
  it.each<[string, number, number, number]>([
    ["a line inside the text", 2, doc.line(2).from, doc.line(2).to],
    ["line 0 on the first line", 0, 0, doc.line(1).to],
    ["a negative line on the first line", -3, 0, doc.line(1).to],
    ["a line past the end on the last line", 99, doc.line(4).from, doc.length],
    ["an empty line spans nothing", 3, doc.line(3).from, doc.line(3).from],
  ])("%s", (_, line, from, to) => expect(lintMarks(doc, [at(line)])[0]).toMatchObject({ from, to }));

  it("keeps one mark per finding, even on the same line", () => {
    const marks = lintMarks(doc, [at(2), { rule: "W010", severity: "warning", message: "难度越界", line: 2 }, { ...at(1), severity: "info" }]);
    expect(marks.map((m) => [m.severity, m.message, m.source])).toEqual([
      ["error", "L001: 缺少 END-META", "lorvix-core"],
      ["warning", "W010: 难度越界", "lorvix-core"],
      ["info", "L001: 缺少 END-META", "lorvix-core"],
    ]);
  });

  it("marks the one line of an empty document", () => {
    expect(lintMarks(Text.empty, [at(5)])).toMatchObject([{ from: 0, to: 0 }]);
  });
});
