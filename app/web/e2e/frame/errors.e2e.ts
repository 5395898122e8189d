// A failed command shown by its kind: catalogue texts, the detail where the
// key is missing, the blocking dialog for blocking file events, the crash page
// for a panic. The failures come from the host's test-only command, through
// the real dispatcher, in place of the help menu's open_doc_url.
import { describe } from "vitest";
import { expect, test, type App } from "../harness/fixture";
import type { TestHost } from "../harness/host";

async function failHelpLink(host: TestHost, app: App, error: unknown) {
  await host.post("fail", { command: "open_doc_url", error });
  await app.page.getByRole("button", { name: /^(帮助|Help)$/ }).click();
  await app.page.getByRole("menuitem", { name: /^(帮助文档|Help)$/ }).click();
}

const command = (messageKey: string, detail: string) => ({ kind: "command", code: "E-CMD-X", messageKey, detail });

describe("error display", () => {
  test("command failures show their catalogue text, else the detail", async ({ host, launch }) => {
    const app = await launch();
    await app.page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await failHelpLink(host, app, command("errors.cmd.io", "EACCES /x"));
    await expect(app.page.getByRole("alert").filter({ hasText: "操作失败，请检查路径或权限" })).toBeVisible();
    await failHelpLink(host, app, command("errors.cmd.notLibraryRoot", "所选文件夹不是题库根目录"));
    await expect(app.page.getByRole("alert").filter({ hasText: "所选文件夹不是题库根目录" })).toBeVisible();
    // Diagnostics are kept but never counted.
    await expect(app.page.locator(".lr-badge")).toHaveCount(0);
  });

  test("in English a missing key shows the unknown-error text", async ({ host, launch }) => {
    const app = await launch({ storage: { "lr-locale": '"en"' } });
    await app.page.getByRole("main", { name: "Lorvix workspace" }).waitFor();
    await failHelpLink(host, app, command("errors.cmd.notLibraryRoot", "所选文件夹不是题库根目录"));
    await expect(
      app.page.getByRole("alert").filter({ hasText: "An unknown error occurred. Please retry or contact support." }),
    ).toBeVisible();
  });

  test("a blocking file event opens the dialog; a warning only notifies", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    const diskFull = (severity: string) => ({ kind: "fileEvent", event: "diskFull", severity, detail: "", path: "/x", code: "E-FILE-DISKFULL" });

    await failHelpLink(host, app, diskFull("warning"));
    await expect(page.locator(".lr-badge")).toHaveText("1");
    await expect(page.getByRole("alertdialog")).toHaveCount(0);

    await failHelpLink(host, app, diskFull("error"));
    const dialog = page.getByRole("alertdialog", { name: "需要处理的问题" });
    await expect(dialog).toContainText("磁盘空间不足，请清理后重试");
    await app.screenshot("blocking-dialog-1280");
    await dialog.getByRole("button", { name: "我知道了" }).click();
    await expect(page.getByRole("alertdialog")).toHaveCount(0);

    await expect(page.locator(".lr-badge")).toHaveText("2");
    await page.getByRole("button", { name: "错误通知" }).click();
    const center = page.getByRole("dialog", { name: "错误通知中心" });
    await expect(center.locator(".lr-notice")).toHaveCount(2);
    await app.screenshot("notification-center-1280");
    await expect(page.locator(".lr-badge")).toHaveCount(0);
    await page.keyboard.press("Escape");
    await expect(center).toHaveCount(0);
  });

  test("a panic shows the crash page until it is dismissed", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await failHelpLink(host, app, { kind: "panic", message: "index out of bounds", location: "app/index/browse.cpp:42" });
    const crash = page.locator(".lr-crash");
    await expect(crash.getByRole("heading")).toHaveText("程序发生了一个未预期的错误");
    await expect(crash).toContainText("index out of bounds");
    await expect(crash).toContainText("app/index/browse.cpp:42");
    await expect(crash).toContainText(/版本 \d+\.\d+\.\d+.* · linux/);
    await app.screenshot("crash-page-1280");
    await crash.getByRole("button", { name: "返回首页" }).click();
    await expect(crash).toHaveCount(0);
    await expect(page.getByRole("main", { name: "Lorvix 工作区" })).toBeVisible();
  });
});
