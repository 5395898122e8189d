import { describe, expect, it } from "vitest";
import { parseQuestion } from "../question/record";
import { answerLine, typeGlyph } from "./DetailPanel";

describe("typeGlyph", () => {
  it.each<[string, string]>([
    ["单选题", "◉"],
    ["选择计算题", "◉"],
    ["填空题", "▢"],
    ["判断题", "✓"],
    ["解答题", "∫"],
    ["简答题", "∫"],
    ["材料题", "¶"],
    ["阅读理解", "∫"],
    ["完形填空", "▢"],
    ["连线题", "题"],
  ])("%s", (type, glyph) => expect(typeGlyph(type)).toBe(glyph));
});

describe("answerLine", () => {
  const body = (inner: string) => parseQuestion(`%%LORVIX-META v=0.1\n%% id: a\n%%END-META\n\\begin{question}\n${inner}\n\\end{question}\n`);
  it.each<[string, string, string | null]>([
    ["correct letters", "题\n\\begin{choices}\n\\item* a\n\\item b\n\\item* c\n\\end{choices}", "AC"],
    ["blanks", "甲\\fillin[3]乙\\fillin[x>1]", "3；x>1"],
    ["judge", "对吗\\paren[\\false]", "错"],
    ["no answer at all", "只有题干", null],
  ])("%s", (_, inner, line) => expect(answerLine(body(inner), "对", "错", "有参考解")).toBe(line));
});
