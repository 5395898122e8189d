import { describe, expect, it } from "vitest";
import { readMeta } from "../question/record";
import { mergeMeta } from "./merge";

const text = (meta: string, body = "\\begin{question}\nx\\paren[\\true]\n\\end{question}\n") =>
  `%%LORVIX-META v=0.1\n${meta}%%END-META\n\n${body}`;

describe("META merge of the new-question dialog", () => {
  const base = text("%% type: 判断题\n%% subject: 数学\n%% answer: true\n");
  it.each([
    [
      "the editor's change wins, the form's other changes stay",
      text("%% type: 判断题\n%% subject: 数学\n%% answer: false\n"),
      text("%% type: 判断题\n%% subject: 物理\n%% answer: true\n%% chapter: 力学\n"),
      { type: "判断题", subject: "物理", answer: "false", chapter: "力学" },
    ],
    [
      "the same key changed on both sides: the editor's value",
      text("%% type: 判断题\n%% subject: 化学\n%% answer: true\n"),
      text("%% type: 判断题\n%% subject: 物理\n%% answer: true\n"),
      { type: "判断题", subject: "化学", answer: "true" },
    ],
    [
      "a key the form removed stays removed",
      text("%% type: 判断题\n%% subject: 数学\n%% answer: false\n"),
      text("%% type: 判断题\n%% answer: true\n"),
      { type: "判断题", answer: "false" },
    ],
  ])("%s", (_, edited, current, meta) => {
    const out = mergeMeta(base, edited, current);
    expect(Object.fromEntries(readMeta(out))).toEqual(meta);
    expect(out.endsWith("\\begin{question}\nx\\paren[\\true]\n\\end{question}\n")).toBe(true);
  });

  it("keeps the editor's body", () => {
    const edited = text("%% type: 判断题\n%% subject: 数学\n%% answer: true\n", "\\begin{question}\n新题干\\paren[\\true]\n\\end{question}\n");
    expect(mergeMeta(base, edited, base)).toBe(edited);
  });
});
