// The handout editor reached as a teacher reaches it: the basket drawer, the
// composer, then 制作讲义.
import type { Locator, Page } from "playwright-core";

export async function openHandout(page: Page): Promise<Locator> {
  await page.getByRole("button", { name: /^组卷篮/ }).click();
  await page.getByRole("dialog", { name: /^组卷篮/ }).getByRole("button", { name: "导出组卷" }).click();
  await page.getByRole("dialog", { name: "组卷" }).getByRole("button", { name: "制作讲义" }).click();
  const editor = page.getByRole("dialog", { name: "讲义编辑器" });
  await editor.waitFor();
  return editor;
}
