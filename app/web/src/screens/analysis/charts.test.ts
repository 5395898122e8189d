import { describe, expect, it } from "vitest";
import { chapterTree } from "../browser/filters";
import {
  chapterChoices,
  chapterGraph,
  dateLabelGap,
  dateLabels,
  histogramBars,
  layoutGraph,
  layoutMatrix,
  layoutTrend,
  lowConfidence,
  lowConfidenceTotal,
  matrixGaps,
  MATRIX,
  shortName,
} from "./charts";

const bucket = (lo: number, count: number, low = 0) => ({ lo, hi: lo + 0.1, count, lowConfidence: low });

describe("the accuracy histogram", () => {
  it("scales bars to the largest bucket, keeps small ones visible and draws the low share at the bottom", () => {
    const bars = histogramBars([bucket(0, 0), bucket(0.1, 1), bucket(0.5, 100, 25), bucket(0.9, 50, 50)], 200);
    expect(bars.map((b) => b.height)).toEqual([0, 4, 200, 100]);
    expect(bars.map((b) => b.lowHeight)).toEqual([0, 0, 50, 100]);
    expect(bars.map((b) => b.lowerBound)).toEqual([0, 10, 50, 90]);
    expect(bars[2].range).toBe("50-60%");
    expect(lowConfidenceTotal([bucket(0, 3, 1), bucket(0.1, 4, 2)])).toBe(3);
  });

  it("has no bars to scale when every bucket is empty", () => {
    expect(histogramBars([bucket(0, 0), bucket(0.1, 0)], 200).map((b) => b.height)).toEqual([0, 0]);
  });

  it.each([
    [29, true],
    [30, false],
    [0, true],
    [null, true],
    [undefined, true],
    [500, false],
  ])("attempts %s → low confidence %s", (attempts, low) => expect(lowConfidence(attempts)).toBe(low));
});

describe("the trend chart", () => {
  const point = (date: string, p: number, low = 0) => ({ date, avgPValue: p, count: 3, lowConfidence: low });

  it("places points by date between 50 and 696, y from the accuracy", () => {
    const placed = layoutTrend([point("2024-01-01", 1), point("2024-01-03", 0.5, 2), point("2024-01-05", 0)]);
    expect(placed.map((p) => [p.x, p.y, p.hollow])).toEqual([
      [50, 24, false],
      [373, 164, true],
      [696, 304, false],
    ]);
  });

  it.each([
    ["one point", [point("2024-03-01", 0.7)], [373]],
    ["all on one date", [point("2024-03-01", 0.7), point("2024-03-01", 0.2)], [373, 373]],
    ["an unparsed date spaces evenly", [point("第一周", 0.7), point("2024-03-01", 0.2), point("2024-01-01", 0.4)], [50, 373, 696]],
  ])("%s", (_, points, xs) => expect(layoutTrend(points).map((p) => p.x)).toEqual(xs));

  const days = (n: number) =>
    Array.from({ length: n }, (_, i) => point(new Date(Date.UTC(2024, 0, 1 + i)).toISOString().slice(0, 10), 0.5));

  it("writes the dates that fit, a gap apart, the first and the last among them", () => {
    const placed = layoutTrend(days(150));
    const shown = dateLabels(placed);
    const gap = dateLabelGap(placed.map((p) => p.date));
    expect(shown[0]).toBe(0);
    expect(shown[shown.length - 1]).toBe(149);
    for (let i = 1; i < shown.length; i++) expect(placed[shown[i]].x - placed[shown[i - 1]].x).toBeGreaterThanOrEqual(gap);
    // As many as fit: no two written ones could take another between them.
    for (let i = 1; i < shown.length - 1; i++) expect(placed[shown[i + 1]].x - placed[shown[i - 1]].x).toBeGreaterThanOrEqual(gap);
  });

  const at = (...xs: number[]) => layoutTrend(days(xs.length)).map((p, i) => ({ ...p, x: xs[i] }));
  it.each([
    ["one date", at(373), [0]],
    ["two far apart", at(50, 696), [0, 1]],
    ["the last too close to the first", at(50, 60), [0]],
    ["the last in place of the one before it", at(50, 150, 160), [0, 2]],
  ])("%s", (_, points, shown) => expect(dateLabels(points)).toEqual(shown));

  it("leaves more room for longer and wider dates", () => {
    expect(dateLabelGap(["2024-05-01T08:00"])).toBeGreaterThan(dateLabelGap(["2024-05-01"]));
    expect(dateLabelGap(["第一周第一周"])).toBeGreaterThan(dateLabelGap(["2024-5-1"]));
  });
});

describe("the quality matrix", () => {
  it("clamps to the plot, leaves out incomplete questions and marks few attempts hollow", () => {
    const placed = layoutMatrix([
      { id: "a", pValue: 1.2, discrimination: 0.5, attempts: 30 },
      { id: "b", pValue: 0, discrimination: -3, attempts: 29 },
      { id: "c", pValue: 0.5, discrimination: 0, attempts: null },
      { id: "d", pValue: null, discrimination: 0.3, attempts: 100 },
      { id: "e", pValue: 0.4, discrimination: null, attempts: 100 },
    ]);
    expect(placed.map((p) => [p.id, p.x, p.y, p.hollow])).toEqual([
      ["a", MATRIX.left + MATRIX.plotWidth, 24 + 110, false],
      ["b", MATRIX.left, 24 + 440, true],
      ["c", 64 + 316, 24 + 220, true],
    ]);
  });

  it("counts the questions that lack one of the two figures", () => {
    expect(
      matrixGaps([
        { id: "a", pValue: 0.5, discrimination: 0.2, attempts: 30 },
        { id: "b", pValue: 0.5, discrimination: null, attempts: 30 },
        { id: "c", pValue: 0.7, discrimination: null, attempts: null },
        { id: "d", pValue: null, discrimination: 0.3, attempts: 100 },
      ]),
    ).toEqual({ noDiscrimination: 2, noPValue: 1 });
  });
});

describe("chapters", () => {
  const tree = chapterTree([
    { path: "函数/二次函数", count: 2 },
    { path: "函数/指数函数", count: 1 },
    { path: "数列", count: 3 },
  ]);

  it("indents the chapter choices two spaces per level", () => {
    expect(chapterChoices(tree).map((c) => c.label)).toEqual(["函数", "  二次函数", "  指数函数", "数列"]);
    expect(chapterChoices(tree)[1].path).toBe("函数/二次函数");
  });

  it("lays the tree out as prerequisites, one column per depth", () => {
    const { nodes, relations } = chapterGraph(tree);
    const g = layoutGraph(nodes, relations);
    expect(g.nodes.map((n) => [n.id, n.x, n.y])).toEqual([
      ["函数", 80, 80],
      ["函数/二次函数", 320, 80],
      ["函数/指数函数", 320, 156],
      ["数列", 80, 156],
    ]);
    expect(g.relations).toHaveLength(2);
    expect(g.truncated).toBe(false);
  });

  it("ignores self-relations and relations to hidden nodes, and cuts cycles", () => {
    const nodes = ["a", "b", "c"].map((id) => ({ id, name: id }));
    const g = layoutGraph(nodes, [
      { from: "a", to: "a" },
      { from: "a", to: "b" },
      { from: "b", to: "c" },
      { from: "c", to: "a" },
      { from: "zz", to: "a" },
    ]);
    expect(g.nodes.map((n) => n.depth)).toEqual([2, 0, 1]);
    expect(g.relations).toHaveLength(3);
  });

  it("shows at most a thousand nodes and no chain deeper than fifty", () => {
    const nodes = Array.from({ length: 1200 }, (_, i) => ({ id: "n" + i, name: "n" + i }));
    const chain = nodes.slice(1).map((n, i) => ({ from: "n" + i, to: n.id }));
    const g = layoutGraph(nodes, chain);
    expect(g.nodes).toHaveLength(1000);
    expect(g.truncated).toBe(true);
    expect(Math.max(...g.nodes.map((n) => n.depth))).toBe(50);
  });

  it("cuts long names", () => {
    expect(shortName("一二三四五六七八九十一二三四")).toBe("一二三四五六七八九十一二三四");
    expect(shortName("一二三四五六七八九十一二三四五")).toBe("一二三四五六七八九十一二三四…");
  });
});
