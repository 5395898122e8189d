// The inbox of a teacher's large bank: thousands of questions, a few of them
// tagged for review. Opening the inbox lists exactly those, as promptly as
// in a small library.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { expect, test } from "../harness/fixture";
import { BUDGET, testLimit } from "../harness/budgets";

const QUESTIONS = 4000;

const question = (id: string, n: number, tags: string) => `%%LORVIX-META v=0.1
%% id: ${id}
%% type: 解答题
%% subject: 数学
%% chapter: 代数/函数
%% tags: [${tags}]
%%END-META

\\begin{question}
${`已知函数 $f(x)=x^${(n % 7) + 2}+${n % 13}x$，讨论它在区间 $[${n % 5},${(n % 5) + 3}]$ 上的单调性。\n`.repeat(12)}\\end{question}
`;

// `tagged` of them carry the review tag.
function writeBank(library: string, tagged: readonly number[]) {
  for (let n = 0; n < QUESTIONS; n++) {
    const id = `bank-${String(n).padStart(5, "0")}`;
    const dir = join(library, "items", `${id}.q`);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "source.lrq"), question(id, n, tagged.includes(n) ? "needs_review, 期中" : "基础"));
  }
}

describe("the inbox of a large bank", () => {
  test(
    "lists the few questions tagged for review among thousands",
    async ({ host, launch }) => {
      writeBank(host.library, [17, 1700, 3999]);
      await host.scanLibrary();
      const { page } = await launch();
      const entry = page.locator(".lr-sidebar-entry", { hasText: "收件箱" });
      await entry.click();
      await expect(page.locator(".lr-inbox-card")).toHaveCount(3);
      await expect(entry.locator(".lr-sidebar-count")).toHaveText("3");
      for (const id of ["bank-00017", "bank-01700", "bank-03999"])
        await expect(page.locator(`.lr-inbox-card[data-item="library-${id}"]`)).toHaveCount(1);
    },
    testLimit(BUDGET.serverStart),
  );
});
