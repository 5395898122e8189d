// The teaching-analysis tabs over the index's real statistics commands: the
// sample library's statistics keys give data; a library without them shows
// every tab's empty text.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { expect, test, until, type Call } from "../harness/fixture";
import type { TestHost } from "../harness/host";

interface Distribution {
  total: number;
  withStats: number;
  buckets: { lo: number; count: number; lowConfidence: number }[];
}
interface QualityPoint {
  id: string;
  pValue: number | null;
  discrimination: number | null;
  attempts: number | null;
}

function plainLibrary(host: TestHost): string {
  const root = join(host.root, "libraries", "plain");
  const item = (id: string, chapter: string) => {
    mkdirSync(join(root, "items", `${id}.q`), { recursive: true });
    writeFileSync(
      join(root, "items", `${id}.q`, "source.lrq"),
      `%%LORVIX-META v=0.1\n%% id: ${id}\n%% type: 解答题\n%% subject: 数学\n%% chapter: ${chapter}\n%%END-META\n\n\\begin{question}\n求 $x$。\n\\end{question}\n`,
    );
  };
  item("plain-1", "函数/二次函数");
  item("plain-2", "数列");
  writeFileSync(
    join(root, ".lorvixlib"),
    JSON.stringify({ schema: "0.2", id: "lib_plain", name: "无统计", subject: "数学", stage: "高中", createdAt: "2026-01-01T00:00:00Z" }),
  );
  return root;
}

describe("teaching analysis", () => {
  test("every tab draws the sample library's statistics", async ({ host, launch }) => {
    // The samples carry statistics but no knowledge points; two get some.
    for (const [id, points] of [["math-func-001", "[二次函数, 最值]"], ["math-func-002", "[二次函数]"]]) {
      const file = join(host.library, "items", `${id}.q`, "source.lrq");
      writeFileSync(file, readFileSync(file, "utf8").replace("%% subject: 数学\n", `%% subject: 数学\n%% points: ${points}\n`));
    }
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.getByRole("navigation", { name: "题库导航" }).getByRole("button", { name: "教研分析" }).click();
    const view = page.locator(".lr-analysis");
    await expect(view.getByRole("heading", { level: 2 })).toHaveText("教研分析");
    // One subject of a mixed library: it says which.
    await expect(view.locator(".lr-analysis-subject")).toHaveText("学科：数学（本学科的题目，不含其它学科）");

    const dist = await host.invoke<Distribution>("accuracy_distribution", { subject: "数学" });
    expect(dist.withStats).toBeGreaterThan(0);
    const figures = view.locator(".lr-analysis-figure strong");
    await expect(figures.nth(0)).toHaveText(String(dist.total));
    await expect(figures.nth(1)).toHaveText(String(dist.withStats));
    await expect(figures.nth(2)).toHaveText(String(dist.buckets.reduce((n, b) => n + b.lowConfidence, 0)));
    const counts = await view.locator(".lr-histogram-bar").evaluateAll((els) => els.map((e) => Number(e.getAttribute("data-count"))));
    expect(counts).toEqual(dist.buckets.map((b) => b.count));
    const top = Math.max(...counts);
    const tallest = view.locator(`.lr-histogram-bar[data-count="${top}"]`).first();
    expect((await tallest.boundingBox())!.height).toBeCloseTo(200, 0);
    await app.screenshot("analysis-accuracy-1280");

    // The accuracy tab's own chapter choice narrows its call.
    await view.locator(".lr-analysis-head select").selectOption("函数");
    await until(async () => {
      const calls = await host.get<Call[]>("calls");
      return calls.some((c) => c.command === "accuracy_distribution" && c.args.chapter === "函数");
    }, "the chapter's distribution");

    await view.getByRole("tab", { name: "知识点聚合" }).click();
    const points = await host.invoke<{ point: string }[]>("knowledge_point_aggregation", { subject: "数学" });
    expect(points.map((p) => p.point)).toEqual(["二次函数", "最值"]);
    await expect(view.locator("tbody tr")).toHaveCount(points.length);
    await expect(view.locator("tbody tr").first().locator("td").first()).toHaveText(points[0].point);

    await view.getByRole("tab", { name: "时间趋势" }).click();
    const trend = await host.invoke<{ date: string; avgPValue: number }[]>("knowledge_point_trend", { subject: "数学" });
    expect(trend.length).toBeGreaterThan(0);
    const last = trend[trend.length - 1];
    await expect(view.locator("svg.lr-trend")).toHaveAttribute(
      "aria-label",
      `知识点正确率时间趋势：${trend[0].date} 至 ${last.date} 共 ${trend.length} 次采集，最新平均正确率 ${Math.round(last.avgPValue * 100)}%`,
    );
    await expect(view.locator("svg.lr-trend circle")).toHaveCount(trend.length);
    await app.screenshot("analysis-trend-1280");

    await view.getByRole("tab", { name: "质量矩阵" }).click();
    const quality = await host.invoke<QualityPoint[]>("quality_matrix", {});
    const plotted = quality.filter((q) => q.pValue !== null && q.discrimination !== null);
    expect(plotted.length).toBeGreaterThan(0);
    await expect(view.locator("svg.lr-matrix circle")).toHaveCount(plotted.length);
    await expect(view.locator(".lr-matrix-total")).toContainText(`共 ${plotted.length} 题`);
    const hollow = plotted.filter((q) => q.attempts === null || q.attempts < 30).length;
    await expect(view.locator("svg.lr-matrix circle.lr-point-hollow")).toHaveCount(hollow);
    const picked = plotted[0];
    await view.locator(`svg.lr-matrix circle[data-id="${picked.id}"]`).hover();
    await expect(view.getByRole("tooltip")).toContainText(picked.id);
    await app.screenshot("analysis-quality-1280");
    await view.locator(`svg.lr-matrix circle[data-id="${picked.id}"]`).click();
    // The question is selected in the browser, which shows the list again.
    await expect(page.locator(`.lr-card[data-qid="${picked.id}"]`)).toHaveAttribute("aria-pressed", "true");

    await page.getByRole("navigation", { name: "题库导航" }).getByRole("button", { name: "教研分析" }).click();
    await view.getByRole("tab", { name: "知识点图谱" }).click();
    const facets = await host.invoke<{ chapters: { path: string }[] }>("facets", { subject: "数学", excludeIds: [] });
    await expect(view.locator(".lr-graph-node")).toHaveCount(facets.chapters.length);
    await view.locator(".lr-graph-node").first().click();
    await expect(view.getByRole("status")).toContainText("已选择：");
    await view.getByRole("searchbox", { name: "搜索知识点" }).fill("没有这个知识点");
    await expect(view.getByText("暂无匹配知识点")).toBeVisible();
  });

  test("a library without statistics shows each tab's empty text", async ({ host, launch }) => {
    const plain = plainLibrary(host);
    await host.scanLibrary(plain);
    const { page } = await launch({ library: false, storage: { "lr-libpath-history": JSON.stringify([plain]) } });
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.getByRole("navigation", { name: "题库导航" }).getByRole("button", { name: "教研分析" }).click();
    const view = page.locator(".lr-analysis");
    const expectations: [string, string][] = [
      ["正确率分布", "暂无实证统计数据"],
      ["知识点聚合", "暂无知识点数据"],
      ["时间趋势", "暂无时间趋势数据"],
      ["质量矩阵", "暂无统计数据——在题目信息里录入实证难度后可查看"],
    ];
    for (const [tab, empty] of expectations) {
      await view.getByRole("tab", { name: tab }).click();
      await expect(view.locator(".lr-analysis-empty")).toContainText(empty);
    }
    await view.getByRole("tab", { name: "知识点图谱" }).click();
    await expect(view.locator(".lr-graph-node")).toHaveCount(3);
    const calls = (await host.get<Call[]>("calls")).map((c) => c.command);
    for (const c of ["accuracy_distribution", "knowledge_point_aggregation", "knowledge_point_trend", "quality_matrix"])
      expect(calls).toContain(c);
  });
});
