import { describe, expect, it } from "vitest";
import { applyMetaForm, formatListField, headerVersion, parseListField, writeListItem, writeMetaBlock, writeScalar, type MetaForm } from "./metaWriter";

const form = (over: Partial<MetaForm>): MetaForm => ({ scalars: {}, lists: {}, extras: {}, ...over });

describe("writeMetaBlock", () => {
  it("writes scalars in table order, then answer, lists and sorted extras", () => {
    const block = writeMetaBlock(
      form({
        version: "v=0.2",
        scalars: { attempts: "120", status: "draft", id: "math-001", chapter: "高三/导数", type: "单选题", subject: "" },
        answer: "[B]",
        lists: { answer_alt: ["A|B", ""], tags: ["高考", "真题"], point_ids: [] },
        extras: { zeta: "1", alpha: "x" },
      }),
    );
    expect(block).toBe(
      [
        "%%LORVIX-META v=0.2",
        "%% id: math-001",
        "%% type: 单选题",
        "%% chapter: 高三/导数",
        "%% status: draft",
        "%% attempts: 120",
        "%% answer: [B]",
        "%% tags: [高考, 真题]",
        "%% point_ids: []",
        '%% answer_alt: [A|B, ""]',
        "%% alpha: x",
        "%% zeta: 1",
        "%%END-META",
      ].join("\n"),
    );
  });

  it("defaults the version and flattens line breaks and markers in every value", () => {
    const block = writeMetaBlock(
      form({ scalars: { source: "a\r\nb\nc" }, lists: { tags: ["x%%END-META"] }, extras: { note: "%%LORVIX-META" } }),
    );
    expect(block.split("\n")).toEqual([
      "%%LORVIX-META v=0.1",
      "%% source: a b c",
      "%% tags: [x%%\u200BEND-META]",
      "%% note: %%\u200BLORVIX-META",
      "%%END-META",
    ]);
  });
});

describe("value quoting", () => {
  it.each<[string, string]>([
    ["plain", "plain"],
    ["a #note", '"a #note"'],
    ["a#b", "a#b"],
    [" lead", '" lead"'],
    ["trail\t", '"trail\t"'],
    ['say " #x\\', '"say \\" #x\\\\"'],
  ])("scalar %j", (value, written) => expect(writeScalar(value)).toBe(written));

  it.each<[string, string]>([
    ["plain", "plain"],
    ["", '""'],
    ["a,b", '"a,b"'],
    ["C#", '"C#"'],
    ['"quoted', '"\\"quoted"'],
    ["'single", "\"'single\""],
    ["ends\\", '"ends\\\\"'],
    ["mid\\dle", "mid\\dle"],
    ["全角，逗号", "全角，逗号"],
  ])("list item %j", (item, written) => expect(writeListItem(item)).toBe(written));
});

describe("applyMetaForm", () => {
  const f = form({ scalars: { id: "q1" } });
  const block = "%%LORVIX-META v=0.1\n%% id: q1\n%%END-META";

  it.each<[string, string, string]>([
    ["replaces the first block only", "pre\n%%LORVIX-META v=0.1\n%% id: old\n%%END-META\nbody %%END-META", `pre\n${block}\nbody %%END-META`],
    ["puts a block before a text without one", "body\n", `${block}\n\nbody\n`],
    ["no second blank line before a text that starts with a break", "\nbody", `${block}\n\nbody`],
    ["an opening marker without an end counts as no block", "%%LORVIX-META v=0.1\nbody", `${block}\n\n%%LORVIX-META v=0.1\nbody`],
  ])("%s", (_, text, written) => expect(applyMetaForm(text, f)).toBe(written));

  it("reads the existing header's version", () => {
    expect(headerVersion("%%LORVIX-META v=0.3 \r\n%%END-META")).toBe("v=0.3");
    expect(headerVersion("%%LORVIX-META\n%%END-META")).toBeUndefined();
    expect(headerVersion("body")).toBeUndefined();
  });
});

describe("list fields edited on one line", () => {
  it.each<[string, boolean, string[]]>([
    ["高考, 真题", false, ["高考", "真题"]],
    ["导数，极值", false, ["导数", "极值"]],
    ["'a，b', c", false, ["a，b", "c"]],
    ['"it\'s，x", y', false, ["it's，x", "y"]],
    ["a, , b,", false, ["a", "b"]],
    ["A|B, , C", true, ["A|B", "", "C"]],
    ["  ", true, []],
    ["", false, []],
  ])("%j (positional %s)", (line, positional, items) => expect(parseListField(line, positional)).toEqual(items));

  it.each<string[][]>([[["高考", "真题"]], [["a，b", "c"]], [["it's，x"]], [["x,y", "z"]], [["'lead"]]])(
    "round-trips %j",
    (items) => expect(parseListField(formatListField(items), false)).toEqual(items),
  );

  it("writes items holding a full-width comma quoted", () => {
    expect(formatListField(["a，b", "c", "it's，x"])).toBe("'a，b', c, \"it's，x\"");
  });
});
