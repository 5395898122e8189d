import { describe, expect, it } from "vitest";
import { addBlock, initialPlan, previewLine, splitIds, wirePlan, type HandoutBlock } from "./plan";

const kinds = (blocks: HandoutBlock[]) => blocks.map((b) => b.kind);

describe("the plan a basket starts with", () => {
  it.each([
    [[], ["cover", "heading", "knowledgeSummary"], null, null],
    [["a"], ["cover", "heading", "knowledgeSummary", "example"], [], null],
    [["a", "b"], ["cover", "heading", "knowledgeSummary", "example"], ["b"], null],
    [["a", "b", "c", "d"], ["cover", "heading", "knowledgeSummary", "example", "practice"], ["b"], ["c", "d"]],
  ])("basket %j", (basket, order, variations, practice) => {
    const plan = initialPlan("数学", basket);
    expect(kinds(plan.blocks)).toEqual(order);
    const example = plan.blocks.find((b) => b.kind === "example");
    expect(example && example.kind === "example" ? [example.qid, example.variationQids] : null).toEqual(
      variations === null ? null : ["a", variations],
    );
    const p = plan.blocks.find((b) => b.kind === "practice");
    expect(p && p.kind === "practice" ? p.qids : null).toEqual(practice);
  });

  it("fills the form's defaults", () => {
    const plan = initialPlan("物理", ["x"]);
    expect(plan).toMatchObject({
      documentKind: "handout",
      title: "物理讲义",
      subject: "物理",
      answerDisplay: "appendix",
      showSource: false,
      showDifficulty: false,
    });
    expect(plan.blocks[1]).toEqual({ kind: "heading", text: "学习目标与例题", level: 1 });
    expect(plan.blocks[2]).toEqual({ kind: "knowledgeSummary", text: "请在此填写知识摘要。" });
    expect("documentId" in plan).toBe(false);
  });
});

describe("editing blocks", () => {
  it("reads id lists split at line breaks and commas", () => {
    expect(splitIds("a, b\nc")).toEqual(["a", "b", "c"]);
    expect(splitIds("  \n x ,,\n\ny \n")).toEqual(["x", "y"]);
  });

  it("puts a new cover first and never adds a second", () => {
    const without = initialPlan("数学", ["a"]).blocks.slice(1);
    const once = addBlock(without, "cover");
    expect(kinds(once)[0]).toBe("cover");
    expect(addBlock(once, "cover")).toEqual(once);
    expect(kinds(addBlock(once, "pageBreak")).at(-1)).toBe("pageBreak");
    expect(addBlock(once, "heading").at(-1)).toEqual({ kind: "heading", text: "", level: 1 });
  });

  it("sends no empty subtitle, trimmed example ids and no unset document id", () => {
    const plan = { ...initialPlan("数学", []), documentId: "" };
    plan.blocks = [{ kind: "cover", subtitle: " " }, { kind: "cover", subtitle: "第一讲" }, { kind: "example", qid: " q1 ", variationQids: [] }];
    const wire = wirePlan(plan);
    expect(wire.blocks).toEqual([{ kind: "cover" }, { kind: "cover", subtitle: "第一讲" }, { kind: "example", qid: "q1", variationQids: [] }]);
    expect("documentId" in wire).toBe(false);
    expect(wirePlan({ ...plan, documentId: "handout-x" }).documentId).toBe("handout-x");
  });
});

describe("the structure preview", () => {
  const t = (k: string) => ({ "handout.blocks.cover": "封面", "handout.blocks.heading": "标题", "handout.blocks.knowledgeSummary": "知识摘要", "handout.blocks.example": "例题", "handout.blocks.practice": "练习", "handout.qid": "题目 ID" })[k] ?? k;
  it.each<[HandoutBlock, unknown]>([
    [{ kind: "cover" }, { kind: "text", text: "封面" }],
    [{ kind: "cover", subtitle: "第一讲" }, { kind: "text", text: "封面 · 第一讲" }],
    [{ kind: "heading", text: "", level: 1 }, { kind: "text", text: "标题", bold: true, indent: false }],
    [{ kind: "heading", text: "二次函数", level: 2 }, { kind: "text", text: "二次函数", bold: false, indent: true }],
    [{ kind: "knowledgeSummary", text: "" }, { kind: "text", text: "知识摘要" }],
    [{ kind: "example", qid: "", variationQids: [] }, { kind: "text", text: "例题：题目 ID" }],
    [{ kind: "example", qid: "q1", variationQids: ["q2", "q3"] }, { kind: "text", text: "例题：q1（2）" }],
    [{ kind: "practice", qids: ["a", "b", "c"] }, { kind: "text", text: "练习：3" }],
    [{ kind: "pageBreak" }, { kind: "rule" }],
  ])("%j", (block, line) => expect(previewLine(block, t)).toEqual(line));
});
