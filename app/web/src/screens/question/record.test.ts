import { describe, expect, it } from "vitest";
import { inlineAnswers } from "./answers";
import { cutMarkup, fragmentPieces, highlighter, mathHtml, textHtml } from "./fragment";
import { blankComments, parseQuestion, readMeta, splitList } from "./record";

const meta = (lines: string) => `%%LORVIX-META v=0.1\n${lines}\n%%END-META\n`;
const q = (body: string, after = "") => `${meta("%% id: q1")}\n\\begin{question}\n${body}\n\\end{question}\n${after}`;

describe("META reading", () => {
  it.each([
    ["plain", "%% source: 2024 高考 # 抄自卷二", "2024 高考"],
    ["hash inside a word stays", "%% source: C#语言", "C#语言"],
    ["note after a tab", "%% source: 卷一\t#note", "卷一"],
    ["quoted keeps the hash", '%% source: "2024 # 高考"', '"2024 # 高考"'],
    ["value starting with a hash is empty", "%% source: # only a note", undefined],
    ["first line wins", "%% source: a\n%% source: b", "a"],
    ["marker restored", "%% source: x %%\u200bEND-META y", "x %%END-META y"],
  ])("%s", (_, lines, expected) => expect(readMeta(meta(lines)).get("source")).toBe(expected));

  it.each([
    ["[a, b ,c]", ["a", "b", "c"]],
    ["[]", []],
    ["single", ["single"]],
    ['["a,b", \'c\']', ["a,b", "c"]],
    ['["say \\"hi\\""]', ['say "hi"']],
  ])("list %s", (value, items) => expect(splitList(value)).toEqual(items));

  it.each([
    ["40", 40],
    ["040", 40],
    ["100", 100],
    ["101", null],
    ["50.5", null],
    ["-5", null],
  ])("difficulty %s", (v, d) => expect(parseQuestion(q("x").replace("%% id: q1", `%% id: q1\n%% difficulty: ${v}`)).difficulty).toBe(d));

  it("reads the typed fields, defaults and a quoted value with its hash", () => {
    const r = parseQuestion(
      meta(
        [
          "%% id: m-1",
          '%% source: "卷 # 二"',
          "%% year: -300",
          "%% score: 4.5",
          "%% p_value: 1.5",
          "%% tags: [函数, , 图像]",
          "%% point_ids: [0F0E0D0C-0000-4000-8000-000000000001, 0f0e0d0c-0000-4000-8000-000000000001, nope]",
        ].join("\n"),
      ) + "\\begin{question}x\\end{question}",
    );
    expect(r).toMatchObject({
      id: "m-1",
      type: "未分类",
      status: "draft",
      source: "卷 # 二",
      year: -300,
      score: 4.5,
      pValue: null,
      tags: ["函数", "图像"],
      pointIds: ["0f0e0d0c-0000-4000-8000-000000000001"],
    });
  });
});

describe("body reading", () => {
  it("blanks comments but keeps escaped percent signs and lrqtypst", () => {
    const src = "a 50\\% b % note\n\\begin{lrqtypst}% kept\\end{lrqtypst}";
    const out = blankComments(src);
    expect(out).toHaveLength(src.length);
    expect(out).toContain("50\\% b ");
    expect(out).not.toContain("note");
    expect(out).toContain("% kept");
  });

  it.each([
    ["single choice", "选\\paren\n\\begin{choices}\\item 甲\\item* 乙\\end{choices}", "choice", "single", "选（   ）"],
    ["multi choice", "选\\begin{choices}\\item* 甲\\item* 乙\\end{choices}", "choice", "multi", "选"],
    ["judge", "地球是圆的\\paren[\\true]", "judge", null, "地球是圆的（ 对 ）"],
    ["fill", "1+1=\\fillin[2]，\\fillin*[3]", "fill", null, "1+1=＿＿＿，＿＿＿"],
    ["unknown", "随便写写\n\n\n第二行 % 注释", "unknown", null, "随便写写\n第二行"],
  ])("%s", (_, body, kind, arity, stem) => {
    const r = parseQuestion(q(body));
    expect([r.kind, r.choiceArity, r.stem]).toEqual([kind, arity, stem]);
  });

  it("reads solve, blanks, sub-questions, the solution after the question and analyses", () => {
    const solve = parseQuestion(q("求 $x$", "\\begin{solution}\n  解得 $x=1$ \n\\end{solution}\n"));
    expect([solve.kind, solve.solution]).toEqual(["solve", "解得 $x=1$"]);
    expect(parseQuestion(q("1+1=\\fillin[2]，\\fillin*[3]")).blanks).toEqual(["2", "3"]);

    const material = parseQuestion(
      q("阅读材料\n\\begin{problem}问一\\begin{choices}\\item* A\\item B\\end{choices}\\end{problem}\\begin{problem}问二\\paren[\\false]\\end{problem}"),
    );
    expect(material.kind).toBe("material");
    expect(material.stem).toBe("阅读材料");
    expect(material.problems.map((p) => [p.kind, p.stem])).toEqual([
      ["choice", "问一"],
      ["judge", "问二（ 错 ）"],
    ]);

    const analysed = parseQuestion(
      q("x") + "\\iffalse %%ANALYSIS:text:思路\n 含 \\\u200bfi 的文字 \n\\fi\n\\iffalse %%ANALYSIS:audio\nvoice.mp3\n\\fi\n",
    );
    expect(analysed.analysis).toEqual([
      { type: "text", label: "思路", content: "含 \\fi 的文字" },
      { type: "audio", label: null, content: "voice.mp3" },
    ]);
  });

  it("keeps what stands after the options apart, for drawing in the source's order", () => {
    const after = parseQuestion(q("如图\n\\begin{choices}\\item* 甲\\item 乙\\end{choices}\n\\includegraphics{a.png}\n图注"));
    expect([after.lead, after.afterChoices, after.stem]).toEqual(["如图", "\\includegraphics{a.png}\n图注", "如图\n\\includegraphics{a.png}\n图注"]);
    const sub = parseQuestion(q("材料\\begin{problem}问\\begin{choices}\\item A\\end{choices}后记\\end{problem}")).problems[0];
    expect([sub.lead, sub.afterChoices]).toEqual(["问", "后记"]);
    expect(parseQuestion(q("只有题干")).afterChoices).toBe("");
  });

  it("puts answers into the stem only when it can", () => {
    const fill = parseQuestion(q("1+1=\\fillin[2]，2+2=\\fillin[4]"));
    expect(inlineAnswers(fill)).toBe("1+1=\\ \\underline{2}\\ ，2+2=\\ \\underline{4}\\ ");
    expect(inlineAnswers(parseQuestion(q("x=\\fillin[$1$]")))).toBeNull();
    const choice = parseQuestion(q("选\\paren\\begin{choices}\\item* 甲\\item 乙\\item* 丙\\end{choices}"));
    expect(inlineAnswers(choice)).toBe("选（ AC ）");
  });
});

describe("fragment drawing", () => {
  it.each([
    ["inline formula", "设 $x^2$ 为", /class="katex"/],
    ["display formula", "\\[a+b\\]", /katex-display/],
    ["$$ display", "$$a$$", /katex-display/],
    ["bad formula drawn inline", "$\\frac{$", /katex-error|color/],
  ])("%s", (_, text, re) => expect(mathHtml(text)).toMatch(re));

  it("leaves an unclosed dollar as text", () => {
    expect(mathHtml("价格 $x 元")).toBe("价格 $x 元");
    expect(mathHtml("a < b")).toBe("a &lt; b");
  });

  it.each([
    ["\\textbf{粗}", "<b>粗</b>"],
    ["\\emph{斜}\\textit{体}", "<i>斜</i><i>体</i>"],
    ["\\underline{线}", "<u>线</u>"],
    ["\\zhu{注}", '<span class="lr-q-zhu">（注）</span>'],
    ["\\score{5}", '<span class="lr-q-score">（5 分）</span>'],
    ["\\circlednumber{3}", "③"],
    ["\\circlednumber{15}", "⑮"],
    ["\\circlednumber{16}", "(16)"],
    ["a\\quad b~c\\,d", "a  b c d"],
    ["一\\\\二\n三", "一<br>二<br>三"],
    ["\\begin{center}图\\end{center}", "图"],
  ])("text command %s", (tex, html) => expect(textHtml(tex)).toBe(html));

  it("cuts pictures and rich blocks out of the text", () => {
    const pieces = fragmentPieces("看图\\includegraphics[width=3cm]{assets\\fig.png}表\\begin{tabular}{cc}a&b\\end{tabular}完");
    expect(pieces.map((p) => p.kind)).toEqual(["html", "image", "html", "rich", "html"]);
    expect(pieces[1]).toEqual({ kind: "image", path: "assets/fig.png" });
    expect(pieces[3]).toEqual({ kind: "rich", tex: "\\begin{tabular}{cc}a&b\\end{tabular}" });
  });

  it("highlights search words outside tags and entities, longest first", () => {
    const hl = highlighter("amp 函数  函");
    expect(hl("<b class=\"amp\">函数</b> &amp; 函")).toBe('<b class="amp"><mark>函数</mark></b> &amp; <mark>函</mark>');
    expect(highlighter("  ")("x")).toBe("x");
  });
});

describe("cutting markup", () => {
  it.each([
    ["short text stays", "已知 $x=1$。", 40, "已知 $x=1$。"],
    ["plain text by characters", "一二三四五六", 4, "一二三四"],
    ["a formula the cut falls into is left out", "已知集合 $A=\\{1,2\\}$，则", 8, "已知集合 "],
    ["a formula that fits stays whole", "已知 $x$ 与 $y$", 7, "已知 $x$ "],
    ["a formula first in the text is kept whole", "$y=ax^2+bx+c$ 的顶点", 4, "$y=ax^2+bx+c$"],
    ["display and bracket forms", "设 \\(a_1=2\\) 且 \\[b\\]", 5, "设 "],
    ["a command keeps its arguments", "函数 \\textbf{单调递增} 的", 6, "函数 "],
    ["an escaped dollar is a character", "价格 \\$5 元", 6, "价格 \\$5"],
  ])("%s", (_, text, limit, cut) => expect(cutMarkup(text, limit)).toBe(cut));
});
