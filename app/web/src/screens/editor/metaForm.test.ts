import { describe, expect, it } from "vitest";
import { parseQuestion, readMeta } from "../question/record";
import { formFromText } from "./metaForm";
import { applyMetaForm } from "./metaWriter";

const SOURCE = [
  "%%LORVIX-META v=0.2",
  "%% type: 单选题",
  "%% id: q-7",
  '%% source: "2024 #1 卷"',
  "%% tags: [高考, \"a,b\", 真题] # note",
  '%% answer_alt: [A|B, ""]',
  "%% answer: [B]",
  "%% zeta: 1",
  "%% alpha: \" x\"",
  "%%END-META",
  "",
  "\\begin{question}",
  "题干",
  "\\end{question}",
].join("\n");

describe("formFromText", () => {
  it("reads every field, the version and the extra keys", () => {
    expect(formFromText(SOURCE)).toEqual({
      version: "v=0.2",
      scalars: { id: "q-7", type: "单选题", source: "2024 #1 卷" },
      answer: "[B]",
      lists: { tags: ["高考", "a,b", "真题"], answer_alt: ["A|B", ""] },
      extras: { zeta: "1", alpha: " x" },
    });
  });

  it("writes back a block that reads the same and keeps the body", () => {
    const written = applyMetaForm(SOURCE, formFromText(SOURCE));
    expect(Object.fromEntries(readMeta(written))).toEqual({ ...Object.fromEntries(readMeta(SOURCE)), tags: '[高考, "a,b", 真题]' });
    expect(written.split("\n").slice(0, 3)).toEqual(["%%LORVIX-META v=0.2", "%% id: q-7", "%% type: 单选题"]);
    expect(parseQuestion(written)).toMatchObject({ stem: parseQuestion(SOURCE).stem, tags: ["高考", "a,b", "真题"], answerAlt: ["A|B", ""] });
  });
});
