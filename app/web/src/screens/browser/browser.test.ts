import { describe, expect, it } from "vitest";
import { DemoSource, mulberry32, shuffle } from "./demo";
import { activeCount, browseQuery, chapterOptions, chapterTree, listRule, normaliseFilters } from "./filters";
import { columnsFor } from "./QuestionList";
import { savePreset } from "./FilterPanel";
import { withQid } from "./state";
import { keepPlaces } from "./places";

describe("filter normalisation", () => {
  it("applies the list rule", () => {
    expect(listRule([" 函数", "", "函数", "ABC", "abc", 3, "  "])).toEqual(["函数", "ABC"]);
  });

  it.each([
    [{}, { tags: [] }],
    [{ chapter: "  " }, { tags: [] }],
    [{ chapter: " 函数/二次 " }, { chapter: "函数/二次", tags: [] }],
    [{ difficultyMin: 0, difficultyMax: 100, accuracyMin: 0, accuracyMax: 100 }, { tags: [] }],
    [{ difficultyMin: 20, accuracyMax: 90 }, { difficultyMin: 20, accuracyMax: 90, tags: [] }],
    [{ types: ["全部", "单选题", " 单选题 "] }, { types: ["单选题"], tags: [] }],
    [{ types: ["全部"] }, { tags: [] }],
    [{ tags: [], tagMode: "any" }, { tags: [] }],
    [{ tags: ["a"], tagMode: "any" }, { tags: ["a"], tagMode: "any" }],
    [{ knowledgePoints: [], knowledgePointMode: "any" }, { tags: [] }],
    [{ hasImage: false, source: " 卷 ", excludeTags: ["", "x"] }, { hasImage: false, source: "卷", excludeTags: ["x"], tags: [] }],
  ])("%j", (input, out) => expect(normaliseFilters(input)).toEqual(out));

  it.each([
    [{ tags: [] }, "全部", 0],
    [{ tags: [] }, "单选题", 1],
    [{ yearMin: 2000, yearMax: 2020, scoreMin: 1, tags: ["a"] }, "全部", 3],
    [{ difficultyMin: 10, accuracyMin: 5, hasAnswer: true, hasTable: false, chapter: "c", year: 1, score: 2 }, "全部", 7],
    [{ types: ["单选题"], source: "s", knowledgePoint: "k", knowledgePoints: ["k"], excludeTags: ["x"], tags: [] }, "判断题", 6],
  ])("active count of %j with type %s", (f, type, n) => expect(activeCount(normaliseFilters(f), type)).toBe(n));

  it("maps the browser state onto the search query, unset fields left out", () => {
    const base = { type: "全部", query: "x", excludeIds: ["t1"], seed: 42, sort: "", filters: normaliseFilters({ yearMin: 2020 }) };
    expect(browseQuery({ ...base, selection: { kind: "all" } })).toEqual({
      selKind: "all",
      typeFilter: "全部",
      query: "x",
      excludeIds: ["t1"],
      sort: "",
      yearMin: 2020,
      tags: [],
      types: [],
      knowledgePoints: [],
      excludeTags: [],
    });
    expect(browseQuery({ ...base, selection: { kind: "random" } }).seed).toBe(42);
    expect(browseQuery({ ...base, selection: { kind: "tag", value: "易错" } }).selValue).toBe("易错");
    expect(browseQuery({ ...base, selection: { kind: "folder", folderId: "f1" } }).folderId).toBe("f1");
  });

  it("replaces a preset of the same name", () => {
    const one = savePreset([], "难题", normaliseFilters({ difficultyMin: 60 }));
    const two = savePreset(one, "难题", normaliseFilters({ difficultyMin: 80 }));
    expect(two).toEqual([{ name: "难题", filters: { difficultyMin: 80, tags: [] } }]);
  });
});

describe("chapter tree", () => {
  const tree = chapterTree([
    { path: "函数/指数", count: 2 },
    { path: " 函数 / 二次 ", count: 3 },
    { path: "函数", count: 1 },
    { path: "", count: 9 },
    { path: "集合", count: 4 },
  ]);
  it("adds counts along the path and sorts in Chinese order", () => {
    expect(tree.map((n) => [n.name, n.count, n.selfCount])).toEqual([
      ["函数", 6, 1],
      ["集合", 4, 4],
    ]);
    expect(tree[0].children.map((n) => [n.path, n.count])).toEqual([
      ["函数/二次", 3],
      ["函数/指数", 2],
    ]);
  });
  it("offers chapters with own questions and leaves", () => {
    expect(chapterOptions(tree)).toEqual(["函数", "函数/二次", "函数/指数", "集合"]);
    expect(chapterOptions(chapterTree([{ path: "a/b", count: 1 }]))).toEqual(["a/b"]);
  });
});

describe("list layout", () => {
  it.each([
    ["card", 900, 3],
    ["waterfall", 296, 1],
    ["card", 200, 1],
    ["list", 1600, 1],
  ] as const)("%s at %d px has %d columns", (view, width, cols) => expect(columnsFor(view, width)).toBe(cols));
});

describe("demo source", () => {
  const demo = new DemoSource();
  const q = (patch: Record<string, unknown> = {}) => ({ selKind: "all", typeFilter: "全部", query: "", excludeIds: [], sort: "", ...patch });

  it("holds the sixteen samples by subject and type", () => {
    expect(demo.subjects()).toEqual([
      { name: "数学", count: 6 },
      { name: "物理", count: 2 },
      { name: "化学", count: 2 },
      { name: "语文", count: 2 },
      { name: "英语", count: 2 },
      { name: "生物", count: 2 },
    ]);
    const byType = (t: string) => demo.browse(q({ typeFilter: t })).length;
    expect(["单选题", "多选题", "判断题", "填空题", "解答题", "材料题", "选择题"].map(byType)).toEqual([7, 1, 2, 4, 1, 1, 8]);
  });

  it.each([
    ["search words all present", q({ query: "DEMO-MATH 函数" }), ["demo-math-001", "demo-math-003", "demo-math-005"]],
    ["unchaptered", q({ selKind: "unchaptered" }), []],
    ["tag", q({ selKind: "tag", selValue: "易错" }), ["demo-math-003"]],
    ["trash lists only the excluded", q({ selKind: "trash", excludeIds: ["demo-bio-002"] }), ["demo-bio-002"]],
    ["year range", q({ yearMin: 2023, yearMax: 2023 }), ["demo-math-001", "demo-phy-002"]],
    ["non-integer year", q({ year: 2023.5 }), []],
    ["bounds reversed", q({ difficultyMin: 60, difficultyMax: 10 }), []],
    ["difficulty out of range", q({ difficultyMax: 120 }), []],
    ["source substring", q({ source: "高考" }), ["demo-math-003", "demo-math-005"]],
    ["tags any", q({ tags: ["压轴", "易错"], tagMode: "any" }), ["demo-math-003", "demo-math-005"]],
    ["tags all", q({ tags: ["压轴", "易错"] }), []],
    ["without answer", q({ hasAnswer: false }), []],
    ["limit", q({ limit: 2 }), ["demo-math-001", "demo-math-002"]],
  ])("%s", (_, query, ids) => expect(demo.browse(query)).toEqual(ids));

  it("sorts by difficulty, highest first, keeping ties in order", () => {
    const ids = demo.browse(q({ sort: "difficulty" }));
    const d = ids.map((id) => demo.records.find((r) => r.id === id)!.difficulty!);
    expect(d).toEqual([...d].sort((a, b) => b - a));
    expect(ids[0]).toBe("demo-math-005");
  });

  it("counts facets without the excluded", () => {
    const f = demo.facets("数学", ["demo-math-001"]);
    expect(f.counts).toEqual({ all: 5, unchaptered: 0, untagged: 1, trash: 1 });
    expect(f.tags[0]).toEqual({ name: "基础", count: 2 });
  });

  it("shuffles with mulberry32 for a fixed seed", () => {
    const r = mulberry32(1);
    expect([r(), r(), r()].map((x) => x.toFixed(6))).toEqual(["0.627074", "0.002736", "0.527447"]);
    expect(shuffle([1, 2, 3, 4, 5], 1)).toEqual(shuffle([1, 2, 3, 4, 5], 1));
    expect(shuffle([1, 2, 3, 4, 5], 1)).not.toEqual(shuffle([1, 2, 3, 4, 5], 2));
    expect(demo.browse(q({ selKind: "random", seed: 7 })).sort()).toEqual(demo.browse(q()).sort());
  });
});

it("rewrites the META id to carry the index id", () => {
  expect(withQid("%%LORVIX-META\n%% id: old\n%%END-META", "new")).toBe("%%LORVIX-META\n%% id: new\n%%END-META");
});

describe("the demo library's statistics and staging", () => {
  const source = (id: string, meta: Record<string, string>) =>
    `%%LORVIX-META v=0.1\n%% id: ${id}\n%% type: 单选题\n%% subject: 数学\n` +
    Object.entries(meta)
      .map(([k, v]) => `%% ${k}: ${v}\n`)
      .join("") +
    `%%END-META\n\\begin{question}\n题干 ${id}\n\\end{question}\n`;
  const stats = new DemoSource([
    source("a", { chapter: "函数", p_value: "0.95", attempts: "40", last_assessed: "2024-03-01", points: "[导数, 单调性]" }),
    source("b", { chapter: "函数/二次", p_value: "1", attempts: "29", last_assessed: "2024-01-15", points: "[导数]" }),
    source("c", { chapter: "数列", p_value: "0.05", last_assessed: "2024-03-01", points: "[数列]" }),
    source("d", { chapter: "数列", points: "[数列, 导数]" }),
  ]);

  it("buckets p-values by tenths, 1 in the last, with few attempts as low confidence", () => {
    const d = stats.accuracyDistribution("数学");
    expect([d.total, d.withStats]).toEqual([4, 3]);
    expect(d.buckets).toHaveLength(10);
    expect(d.buckets.map((b) => [b.count, b.lowConfidence])).toEqual([[1, 1], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0], [2, 1]]);
    expect(stats.accuracyDistribution("数学", "函数").total).toBe(2);
    expect(stats.accuracyDistribution("物理").withStats).toBe(0);
  });

  it("aggregates knowledge points, most questions first", () => {
    expect(stats.knowledgePoints("数学")).toEqual([
      { point: "导数", count: 3, withStats: 2, avgPValue: 0.975, lowConfidence: 1, lastAssessed: "2024-03-01" },
      { point: "数列", count: 2, withStats: 1, avgPValue: 0.05, lowConfidence: 1, lastAssessed: "2024-03-01" },
      { point: "单调性", count: 1, withStats: 1, avgPValue: 0.95, lowConfidence: 0, lastAssessed: "2024-03-01" },
    ]);
  });

  it("groups the trend by collection date in date order", () => {
    expect(stats.trend("数学")).toEqual([
      { date: "2024-01-15", avgPValue: 1, count: 1, lowConfidence: 1 },
      { date: "2024-03-01", avgPValue: 0.5, count: 2, lowConfidence: 1 },
    ]);
  });

  it("has no statistics among its built-in samples", () => {
    const samples = new DemoSource();
    expect(samples.accuracyDistribution("数学").withStats).toBe(0);
    expect(samples.trend("数学")).toEqual([]);
  });

  it.each([
    ["a question source", source("x", {}), [1]],
    ["a bare question environment", "\\begin{question}\n1. 题\n\\end{question}", [0]],
    ["numbered lines", "说明\n1. 第一题\n续行\n(2)、第二题\n（3）第三题", [0.35, 0.35, 0.35, 0.35]],
    ["a single numbered line", "1. 只有一题\n没有别的", [0]],
    ["a commented-out environment", "% \\begin{question}\n% \\end{question}\n正文", [0]],
  ])("stages %s", (_, text, confidences) => {
    const demo = new DemoSource([]);
    const made = demo.stage(text);
    expect(made.map((c) => c.confidence)).toEqual(confidences);
    for (const c of made) expect(c.id).toMatch(/^mem-item-[0-9a-z]+-[0-9a-z]+$/);
    expect(new Set(made.map((c) => c.id)).size).toBe(made.length);
    if (confidences[0] === 0.35) expect(made[1].text).toBe("\\begin{question}\n1. 第一题\n续行\n\\end{question}");
  });

  it("approves a candidate into the records and discards another", () => {
    const demo = new DemoSource([]);
    const [first, second] = demo.stage("1. 甲\n2. 乙");
    expect(demo.approve(first.id)?.stem).toContain("甲");
    expect(demo.records).toHaveLength(1);
    expect(demo.discard(second.id)).toBe(true);
    expect(demo.candidates()).toEqual([]);
    expect(demo.approve(first.id)).toBeNull();
  });
});

describe("places kept when the data change", () => {
  it.each([
    // A saved question comes back at the index's end: it keeps its place.
    [["a", "b", "c", "d"], ["a", "c", "d", "b"], ["a", "b", "c", "d"]],
    // A new question goes after the listed ones; a removed one leaves.
    [["a", "b", "c"], ["a", "c", "n"], ["a", "c", "n"]],
    [["a", "b"], ["n", "b", "a", "m"], ["a", "b", "n", "m"]],
    [[], ["a", "b"], ["a", "b"]],
  ])("%j then %j gives %j", (before, after, out) => expect(keepPlaces(before, after)).toEqual(out));
});
