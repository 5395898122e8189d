// A large paper's export in the composer, on the real renderer: while the
// render runs the composer says which step it is at, from the backend's
// progress events, beside the export button where the teacher looks, and the
// line goes once the PDF is there. The time left is told only from the
// engine's own runs before: none for the first, and for the next what the
// first took.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test, until } from "../harness/fixture";

const COUNT = 200;
const IDS = Array.from({ length: COUNT }, (_, i) => `big-${String(i).padStart(3, "0")}`);

const SOURCE = (id: string, i: number) =>
  `%%LORVIX-META v=0.1\n%% id: ${id}\n%% type: 解答题\n%% subject: 数学\n%% difficulty: 50\n%%END-META\n\n` +
  `\\begin{question}\n已知 $f(x)=x^2+${i}x$，求 $f(1)$ 的值。\n\\end{question}\n\n\\begin{solution}\n略。\n\\end{solution}\n`;

interface Progress {
  examId: string;
  step: string;
  engine: string;
  done: number;
  total: number;
}

describe("composer render progress", () => {
  test("a 200-question paper's export shows how far the render has got", { timeout: testLimit(BUDGET.typstHelperStart, BUDGET.texCompile, BUDGET.texCompile) }, async ({ host, launch }) => {
    IDS.forEach((id, i) => {
      mkdirSync(join(host.library, "items", `${id}.q`), { recursive: true });
      writeFileSync(join(host.library, "items", `${id}.q`, "source.lrq"), SOURCE(id, i));
    });
    // The TeX route: its passes take long enough to be seen on any machine.
    await host.invoke("render_settings_set", { engine: "xelatex" });
    const app = await launch({ width: 1440, height: 900, storage: { "lr-basket-by-library": JSON.stringify({ [host.library]: IDS }) } });
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.getByRole("button", { name: /^组卷篮/ }).click();
    await page.getByRole("dialog", { name: `组卷篮（${COUNT}）` }).getByRole("button", { name: "导出组卷" }).click();
    const composer = page.getByRole("dialog", { name: "组卷" });
    await until(async () => (await composer.locator(".lr-group-item").count()) === COUNT, "the whole paper in groups", BUDGET.serverStart);
    await composer.getByLabel("试卷名称").fill("期末练习");

    // The first run has no estimate: nothing before it to go by. Every text
    // the progress shows is kept in the page as it changes.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __status: string[] }).__status = seen;
      new MutationObserver(() => {
        const t = document.querySelector('[data-testid="export-status"]')?.textContent;
        if (t && seen[seen.length - 1] !== t) seen.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const { next } = await host.events();
    const started = Date.now();
    await composer.getByRole("button", { name: "导出 PDF" }).click();
    const line = composer.getByTestId("render-progress");
    // Where the teacher looks: under the export button, in view as the composer opened.
    const inView = async () => {
      const [button, box] = await Promise.all([composer.getByRole("button", { name: "生成中…" }).boundingBox(), line.boundingBox()]);
      const viewport = page.viewportSize()!;
      expect(button, "the export button while it runs").not.toBeNull();
      expect(box, "the progress shown").not.toBeNull();
      expect(box!.y + box!.height).toBeLessThanOrEqual(viewport.height);
      expect(box!.y).toBeGreaterThanOrEqual(button!.y + button!.height - 1);
      expect(box!.y - (button!.y + button!.height)).toBeLessThan(40);
    };
    await expect(line).toContainText(/正在用 TeX 排版试卷：第 \d 遍，共 \d 遍/, { timeout: BUDGET.texCompile });
    await inView();
    await app.screenshot("composer-render-progress");
    const label = composer.locator(".lr-pdf-page-label");
    await until(async () => /第 1 \/ \d+ 页/.test((await label.textContent()) ?? ""), "the PDF viewer", BUDGET.texCompile);
    const took = Date.now() - started;
    await expect(line).toHaveCount(0);
    const estimates = await page.evaluate(() => (window as unknown as { __status: string[] }).__status);
    expect(estimates.length).toBeGreaterThan(0);
    expect(estimates.filter((t) => t.includes("预计还需"))).toEqual([]);

    // What the backend told, in its order: the questions from none to all,
    // the document, then each pass.
    const { events } = await host.events(next);
    const told = events.filter((e) => e.event === "exam://render-progress").map((e) => e.payload as Progress);
    expect(new Set(told.map((p) => p.examId)).size).toBe(1);
    const steps = told.map((p) => `${p.step} ${p.engine}`).filter((s, i, all) => s !== all[i - 1]);
    expect(steps).toEqual(["questions tex", "document tex", "compile tex"]);
    const questions = told.filter((p) => p.step === "questions");
    expect(questions[0]).toMatchObject({ done: 0, total: COUNT });
    expect(questions[questions.length - 1]).toMatchObject({ done: COUNT, total: COUNT });
    expect(told.filter((p) => p.step === "compile").slice(0, 2)).toMatchObject([
      { done: 0, total: 2 },
      { done: 1, total: 2 },
    ]);

    // The same paper again: the time left is what the first run took, less what has gone.
    await composer.getByLabel("试卷名称").fill("期末练习（二）");
    const firstTexts = estimates.length;
    await composer.getByRole("button", { name: "导出 PDF" }).click();
    // Read from the texts kept as they changed: a warm run may end before a read of the page.
    const remaining = await until(async () => {
      const texts = await page.evaluate(() => (window as unknown as { __status: string[] }).__status);
      return texts.slice(firstTexts).find((t) => t.includes("预计还需")) ?? null;
    }, "the time left told", BUDGET.texCompile);
    await app.screenshot("composer-render-estimate");
    const left = Number(/预计还需 (\d+) 秒/.exec(remaining)?.[1]);
    expect(left, remaining).toBeGreaterThan(0);
    expect(left, remaining).toBeLessThanOrEqual(Math.ceil(took / 1000));
    await expect(line).toHaveCount(0, { timeout: BUDGET.texCompile });
    // Once told, the time left stays told until the PDF is there.
    const second = (await page.evaluate(() => (window as unknown as { __status: string[] }).__status)).slice(firstTexts);
    const from = second.findIndex((t) => t.includes("预计还需"));
    expect(second.slice(from).filter((t) => !t.includes("预计还需"))).toEqual([]);
    expect(app.errors).toEqual([]);
  });
});
