// The source editor of one question, opened as a teacher opens it: the
// question searched for by its id, selected, and "编辑题目" in its detail.
import type { Locator, Page } from "playwright-core";
import { until } from "./fixture";

export async function openEditor(page: Page, qid: string): Promise<Locator> {
  await page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" }).fill(qid);
  const card = page.locator(`.lr-card[data-qid="${qid}"]`);
  await until(async () => (await page.locator(".lr-card[data-qid]").count()) === 1 && (await card.count()) === 1, `the card of ${qid}`);
  await card.click();
  await page.locator(`.lr-detail[data-qid="${qid}"]`).getByRole("button", { name: "编辑题目" }).click();
  const editor = page.getByRole("dialog", { name: "题目编辑器" });
  await editor.locator(".cm-content").waitFor();
  return editor;
}

// The right-click menu offers the new-question dialog once its item is enabled.
export const WITH_CREATE = { "lr-context-menu": JSON.stringify(["reload", "settings", "create"]) };

// The new-question dialog, opened from the right-click menu of the inspector.
export async function openNewQuestion(page: Page): Promise<Locator> {
  await page.locator(".lr-card[data-qid]").first().waitFor();
  await page.locator('[data-pane="inspector"]').click({ button: "right" });
  await page.getByRole("menuitem", { name: "新建题目" }).click();
  const dialog = page.getByRole("dialog", { name: "新建题目" });
  await dialog.waitFor();
  return dialog;
}
