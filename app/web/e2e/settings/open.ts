// Reaching the settings dialog as a user does: the help menu's preferences,
// and the developer tab behind the developer-mode switch of 高级.
import type { Locator, Page } from "playwright-core";

export async function openSettings(page: Page): Promise<Locator> {
  await page.getByRole("main", { name: /^(Lorvix 工作区|Lorvix workspace)$/ }).waitFor();
  await page.getByRole("button", { name: /^(帮助|Help)$/ }).click();
  await page.getByRole("menuitem", { name: /^(偏好设置|Preferences)/ }).click();
  const dialog = page.getByRole("dialog", { name: /^(设置|Settings)$/ });
  await dialog.waitFor();
  return dialog;
}

// Switches developer mode on (it stays on in the host's configuration) and
// opens the developer tab.
export async function openDeveloper(page: Page): Promise<Locator> {
  const dialog = await openSettings(page);
  const developer = dialog.getByRole("tab", { name: /^(开发者|Developer)$/ });
  if ((await developer.count()) === 0) {
    await dialog.getByRole("tab", { name: /^(高级|Advanced)$/ }).click();
    const toggle = dialog.getByRole("switch", { name: /^(开发者模式|Developer mode)$/ });
    await toggle.and(page.locator(":enabled")).waitFor();
    await toggle.check();
  }
  await developer.click();
  return dialog;
}
