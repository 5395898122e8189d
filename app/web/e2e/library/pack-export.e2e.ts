// A pack of a whole bank of ten thousand questions, half of whose judgement
// and fill-in questions have no answer line: before it is written the export
// says which an import will refuse and why, and the import of the pack into
// another library then refuses those, in the same words.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test, type Call } from "../harness/fixture";
import { LARGE_COUNT, openLarge } from "../harness/large";

// 填空题 and 判断题 are every fourth question from the second and the third.
const unanswered = (i: number) => i % 4 === 1 || i % 4 === 2;
const n = (x: number) => x.toLocaleString("en-US");

describe("a whole-bank pack", () => {
  test(
    "says before it is written what an import will refuse, and the import refuses just those, in the same words",
    async ({ host, launch }) => {
      const { app } = await openLarge(host, launch, {}, (i, text) => (unanswered(i) ? text.replace(/^%% answer: .*\n/m, "") : text));
      const { page } = app;
      const refused = LARGE_COUNT / 2;
      const openInfo = async () => {
        await page.getByRole("button", { name: "切换题库" }).click();
        await page.getByRole("button", { name: "编辑题库信息" }).click();
        return page.getByRole("dialog", { name: "编辑题库信息" });
      };
      const told = page.getByRole("dialog", { name: `${n(refused)} 题导入时会被拒绝` });
      const pack = join(host.root, "万题库.lrpack");
      const writes = async () => (await host.get<Call[]>("calls")).filter((c) => c.command === "export_library").length;

      // Asked first, and cancelled: no file is chosen or written.
      await (await openInfo()).getByRole("button", { name: "导出整个题库" }).click();
      await expect(told).toBeVisible({ timeout: BUDGET.largeLibrary });
      await expect(told).toContainText(`这个导出包共 ${n(LARGE_COUNT)} 题`);
      await expect(told.locator(".lr-pack-check-summary li")).toHaveText([
        `填空题缺少 answer（每空一项的数组）${n(refused / 2)} 题`,
        `判断题缺少 answer（true/false）${n(refused / 2)} 题`,
      ]);
      await app.screenshot("pack-export-refusals");
      await told.getByRole("button", { name: "取消" }).click();
      await expect(told).toHaveCount(0);
      expect((await host.get<Call[]>("dialog-calls")).some((c) => c.command === "plugin:dialog|save")).toBe(false);
      expect(await writes()).toBe(0);

      // Then exported all the same, the list of the refused kept to compare.
      await page.getByRole("dialog", { name: "编辑题库信息" }).getByRole("button", { name: "导出整个题库" }).click();
      await told.getByText(`查看这 ${n(refused)} 题`).click();
      const list = told.locator(".lr-pack-check-list li");
      await expect(list).toHaveCount(refused);
      await expect(list.first()).toHaveText("gen-00001：入库前校验未通过：填空题缺少 answer（每空一项的数组）");
      const foretold = await list.allTextContents();
      await app.screenshot("pack-export-refusals-listed");
      await host.post("dialog", { command: "plugin:dialog|save", answer: pack });
      await told.getByRole("button", { name: "仍然导出" }).click();
      await expect(page.locator(".lr-toast", { hasText: `已导出 ${LARGE_COUNT} 题` })).toBeVisible({ timeout: BUDGET.largeLibrary });
      expect(existsSync(pack)).toBe(true);

      // Into a library of its own: what was foretold is what it refuses.
      const other = join(host.root, "libraries", "other");
      mkdirSync(join(other, "items"), { recursive: true });
      writeFileSync(
        join(other, ".lorvixlib"),
        JSON.stringify({ schema: "0.2", id: "lib_other", name: "另一个题库", subject: "数学", stage: "高中", createdAt: "2026-01-01T00:00:00Z" }),
      );
      await host.scanLibrary(other);
      const second = await launch({ library: false, storage: { "lr-libpath-history": JSON.stringify([other]) } });
      await second.page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
      await host.post("dialog", { command: "plugin:dialog|open", answer: [pack] });
      await second.page.getByRole("button", { name: "导入", exact: true }).click();
      await second.page.getByRole("menu").getByRole("menuitem", { name: "从题库导出包导入…" }).click();
      const report = second.page.getByRole("dialog", { name: "导入完成" });
      await expect(report).toBeVisible({ timeout: BUDGET.largeLibrary });
      await expect(report.locator("dd")).toHaveText([n(LARGE_COUNT - refused), "0", "0", n(refused)]);
      await expect(report.getByRole("list", { name: "失败的原因" }).getByRole("listitem")).toHaveText([
        `入库前校验未通过：填空题缺少 answer（每空一项的数组）${n(refused / 2)} 题`,
        `入库前校验未通过：判断题缺少 answer（true/false）${n(refused / 2)} 题`,
      ]);
      const rows = report.locator("details[open] > ul:not(.lr-pack-check-summary) > li");
      await expect(rows).toHaveCount(refused);
      const failed = await rows.allTextContents();
      expect(failed).toEqual(foretold);
      for (const line of failed) expect(line).not.toMatch(/E-CMD|V-[A-Z]|第 0 行/);
      await second.screenshot("pack-import-refusals");
      expect([...app.errors, ...second.errors]).toEqual([]);
    },
    testLimit(BUDGET.largeLibrary, BUDGET.largeLibrary, BUDGET.largeLibrary),
  );
});
