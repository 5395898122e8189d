// The question browser on a copy of the sample library: search, filters,
// the four views, the recycle bin and the drawn questions.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { expect, test, until, type Call } from "../harness/fixture";

const MISSING_PICTURE =
  "%%LORVIX-META v=0.1\n%% id: zz-missing-pic\n%% type: 解答题\n%% subject: 数学\n%% chapter: 函数\n%%END-META\n\n" +
  "\\begin{question}\n看图求值\\includegraphics{assets/nowhere.png}\n\\end{question}\n";

describe("question browser", () => {
  test("lists, searches, filters, switches views and uses the recycle bin", async ({ host, launch }) => {
    mkdirSync(join(host.library, "items", "zz-missing-pic.q"), { recursive: true });
    writeFileSync(join(host.library, "items", "zz-missing-pic.q", "source.lrq"), MISSING_PICTURE);
    const app = await launch();
    const { page } = app;
    const cards = page.locator(".lr-card[data-qid]");
    await cards.first().waitFor();
    const all = page.getByRole("navigation").getByRole("button", { name: /^全部/ });
    await expect(all).toContainText("46");

    await until(async () => (await page.locator(".lr-card-pending").count()) === 0, "the records");
    await app.screenshot("browser-list-1280");

    // Typing gives one search, 160 ms after the last key, and the matching cards.
    const searches = async () => (await host.get<Call[]>("calls")).filter((c) => c.command === "search");
    const box = page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" });
    const before = (await searches()).length;
    // Three keys 30 ms apart, timed inside the page so that a busy machine does not stretch the gaps.
    await box.focus();
    await page.evaluate(async () => {
      const input = document.querySelector<HTMLInputElement>("[data-lr-search]")!;
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      for (const text of ["看", "看图", "看图求"]) {
        setValue.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
        await new Promise((r) => setTimeout(r, 30));
      }
    });
    await until(async () => (await cards.count()) === 1, "one matching card");
    await page.waitForTimeout(400);
    const typed = (await searches()).slice(before);
    expect(typed).toHaveLength(1);
    expect(typed[0].args.query).toMatchObject({ selKind: "all", typeFilter: "全部", query: "看图求", tags: [], excludeIds: [] });
    // The missing picture is the chip; the search words are marked.
    await expect(cards.first().locator(".lr-q-chip")).toContainText("nowhere.png（未能加载）");
    await expect(cards.first().locator("mark")).toHaveText("看图求");

    // A formula typeset by KaTeX and the library's picture drawn.
    await box.fill("抛物线");
    const parabola = page.locator('.lr-card[data-qid="math-func-001"]');
    await parabola.waitFor();
    await until(async () => (await parabola.locator(".katex .katex-mathml").count()) >= 6, "typeset formulas");
    expect(await parabola.locator(".katex-error").count()).toBe(0);
    await until(
      () => parabola.locator("img.lr-q-img").evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0).catch(() => false),
      "the parabola picture",
    );
    await app.screenshot("browser-search-1280");
    await page.getByRole("button", { name: "清空搜索" }).click();
    await until(async () => (await cards.count()) > 1, "the whole list again");

    // Filters: one type, counted on the button; the list narrows.
    await page.getByRole("button", { name: "筛选题目" }).click();
    const panel = page.getByRole("region", { name: "题目筛选" });
    await panel.getByRole("button", { name: "选择题型" }).first().click();
    await panel.getByRole("checkbox", { name: "判断题" }).check();
    await page.getByRole("button", { name: "筛选题目（1 项）" }).waitFor();
    await until(async () => {
      const types = await page.locator(".lr-card[data-qid] .lr-card-head .lr-qbadge").first().textContent();
      return (await cards.count()) > 0 && types === "判断题";
    }, "only judge questions");
    const yearField = panel.getByLabel("起始年份");
    await yearField.fill("20x4");
    await expect(panel.getByText("请输入有效数字")).toHaveCount(1);
    await panel.getByRole("button", { name: "清空" }).click();
    await page.getByRole("button", { name: "筛选题目" }).click();

    // The four views; the card view lays out columns by width.
    for (const [label, view] of [
      ["网格", "card"],
      ["瀑布流", "waterfall"],
      ["紧凑", "compact"],
      ["列表", "list"],
    ]) {
      await page.getByRole("radio", { name: label }).click();
      await until(async () => (await page.locator(".lr-list-scroller").getAttribute("data-view")) === view, view);
      await cards.first().waitFor();
      if (view === "card") {
        await until(async () => (await page.locator(".lr-card-pending").count()) === 0, "the records");
        await app.screenshot("browser-card-1280");
      }
    }

    // Recycle bin: the question leaves the list and the count moves.
    const trashEntry = page.getByRole("navigation").getByRole("button", { name: /^回收站/ });
    const firstId = await cards.first().getAttribute("data-qid");
    const victim = page.locator(`.lr-card[data-qid="${firstId}"]`);
    await victim.click({ button: "right" });
    await page.getByRole("menuitem", { name: "移到回收站" }).click();
    await expect(victim).toHaveCount(0);
    await expect(trashEntry).toContainText("1");
    await expect(all).toContainText("45");
    await trashEntry.click();
    await until(async () => (await cards.count()) === 1, "the trash view");
    await victim.click({ button: "right" });
    await page.getByRole("menuitem", { name: "还原" }).click();
    await until(async () => (await cards.count()) === 0, "an empty trash");
    await expect(all).toContainText("46");

    expect(await host.get("csp-reports")).toEqual([]);
    expect(app.errors).toEqual([]);
  });
});
