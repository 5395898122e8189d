// The settings dialog against the real backend on a copy of the sample
// library: every tab, developer mode, appearance, notifications under a
// scripted permission, the display preferences as the workspace applies them,
// the shortcut capture, the IDE templates and the about row with the fake
// update service. What the backend stores is read back from disk.
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { beforeAll, describe } from "vitest";
import { expect, test, until, type App, type Call } from "../harness/fixture";
import type { TestHost } from "../harness/host";
import { heldAt, signedUpdate, startUpdates, updaterState, type Signed } from "../harness/update";
import { configureAi, Fake, ollamaChat } from "../ai/fakes";
import { openDeveloper, openSettings } from "./open";

const configFile = (host: TestHost, name: string) => join(host.root, "config", "app.lorvix.local", name);
const tab = (dialog: Locator, name: string) => dialog.getByRole("tab", { name, exact: true });
const calls = async (host: TestHost, command: string) => (await host.get<Call[]>("calls")).filter((c) => c.command === command);
const titles = async (host: TestHost) => (await host.get<{ options: { title: string } }[]>("notifications")).map((n) => n.options.title);

// Each tab and a text only its screen shows.
const TAB_SCREENS: [string, string][] = [
  ["外观", "调整界面的显示主题。"],
  ["题卡", "自定义题目卡片的显示内容与字体排版。"],
  ["侧栏", "勾选要在左栏显示的项目；取消勾选的项目将被隐藏。「全部」始终显示。"],
  ["布局", "底栏显示模块"],
  ["右键菜单", "在空白处单击右键，弹出的菜单里只有下方勾选的项目。"],
  ["快捷键", "Backspace/Delete 清除（禁用该动作）"],
  ["媒体", "检查题目用到的共享媒体文件是否齐全、完好。"],
  ["AI 集成", "基本配置"],
  ["通知", "启用桌面通知"],
  ["OCR", "云端引擎 · 需要 API Key"],
  ["开发者", "CLI 工具、MCP 接入、REST API 与 IDE 配置模板。"],
  ["插件", "安装内置插件，启用/禁用、卸载本地插件，扩展应用能力。"],
  ["高级", "给整个题库做一份快照备份，或重建搜索索引；搜索结果不对时使用。"],
  ["关于", "桌面版"],
];

describe("settings dialog", () => {
  test("every tab shows its screen, in order, the slots included", async ({ launch }) => {
    const { page } = await launch();
    const dialog = await openDeveloper(page);
    await expect(dialog.getByRole("navigation", { name: "设置分类" }).getByRole("tab")).toHaveText([
      "账户", "外观", "题卡", "侧栏", "布局", "右键菜单", "快捷键", "媒体", "AI 集成", "通知", "OCR", "开发者", "插件", "隐私", "高级", "关于",
    ]);
    await expect(dialog).toContainText("应用偏好设置");
    for (const [name, text] of TAB_SCREENS) {
      await tab(dialog, name).click();
      await expect(dialog.getByRole("tabpanel"), name).toContainText(text);
      // The dialog heads the tab with its name; the tab does not say it again.
      const head = await dialog.getByRole("tabpanel").getByRole("heading").first().innerText();
      await expect(dialog.getByRole("tabpanel").getByRole("heading", { name: head, exact: true }), name).toHaveCount(1);
    }
    for (const [name, slot] of [["账户", "account"], ["隐私", "privacy"]]) {
      await tab(dialog, name).click();
      await expect(dialog.locator(`[data-lr-slot="${slot}"]`)).toHaveCount(1);
    }
    await tab(dialog, "通知").click();
    await expect(dialog.locator("[data-lr-slot]")).toHaveCount(2);
  });

  test("in the browser demo the library tabs ask for a library", async ({ browser, host }) => {
    // The page without the bridge: no backend at all.
    const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, locale: "zh-CN" });
    try {
      await context.addCookies([{ name: "lorvix-test-token", value: host.token, url: host.origin }]);
      const page = await context.newPage();
      await page.goto(host.origin + "/");
      await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
      await page.keyboard.press("Control+,");
      const dialog = page.getByRole("dialog", { name: "设置" });
      // Developer mode cannot be read: off.
      await expect(tab(dialog, "开发者")).toHaveCount(0);
      for (const [name, feature] of [
        ["媒体", "媒体完整性扫描"],
        ["AI 集成", "AI 集成"],
        ["高级", "快照 / 重建索引"],
      ]) {
        await tab(dialog, name).click();
        const panel = dialog.getByRole("tabpanel");
        await expect(panel).toContainText("尚未打开题库");
        await expect(panel).toContainText(`请先通过顶部题库切换器打开或创建题库，再回来配置 ${feature}。`);
      }
      await tab(dialog, "关于").click();
      await expect(dialog.getByRole("tabpanel")).toContainText("开发版");
      await expect(dialog.getByRole("button", { name: "检查更新" })).toHaveCount(0);
    } finally {
      await context.close();
    }
  });

  test("developer mode shows its tabs and is stored; a failed save restores the switch", async ({ host, launch }) => {
    const { page } = await launch();
    const dialog = await openSettings(page);
    await expect(tab(dialog, "外观")).toHaveAttribute("aria-selected", "true");
    await expect(tab(dialog, "开发者")).toHaveCount(0);
    await expect(tab(dialog, "插件")).toHaveCount(0);
    await tab(dialog, "高级").click();
    const toggle = dialog.getByRole("switch", { name: "开发者模式" });
    await toggle.and(page.locator(":enabled")).waitFor();
    await toggle.check();
    await tab(dialog, "开发者").waitFor();
    await tab(dialog, "插件").waitFor();
    await until(() => {
      try {
        return statSync(configFile(host, "dev-mode.json")).size === 16;
      } catch {
        return false;
      }
    }, "dev-mode.json written");
    expect(JSON.parse(readFileSync(configFile(host, "dev-mode.json"), "utf8"))).toEqual({ enabled: true });

    await host.post("fail", { command: "dev_mode_set", error: { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "磁盘已满" } });
    await toggle.click();
    await expect(dialog.getByRole("alert")).toHaveText("开发者模式保存失败：磁盘已满");
    await expect(toggle).toBeChecked();
    await expect(tab(dialog, "开发者")).toBeVisible();
    expect(JSON.parse(readFileSync(configFile(host, "dev-mode.json"), "utf8"))).toEqual({ enabled: true });

    await toggle.click();
    await expect(tab(dialog, "开发者")).toHaveCount(0);
    await expect(tab(dialog, "高级")).toHaveAttribute("aria-selected", "true");
    await until(() => readFileSync(configFile(host, "dev-mode.json"), "utf8") === '{"enabled":false}', "developer mode stored off");
  });

  test("appearance: the render engine is stored, the dark theme applies, English at once", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    const dialog = await openSettings(page);
    const typst = dialog.getByRole("radio", { name: /^Typst/ });
    const xelatex = dialog.getByRole("radio", { name: /^XeLaTeX/ });
    await expect(typst).toBeChecked();
    await xelatex.check();
    const stored = () => {
      try {
        return JSON.parse(readFileSync(configFile(host, "render-settings.json"), "utf8")).engine as string;
      } catch {
        return null;
      }
    };
    await until(() => stored() === "xelatex", "the engine saved");
    await expect(xelatex).toBeChecked();

    await host.post("fail", { command: "render_settings_set", error: { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "只读文件系统" } });
    await typst.click();
    await expect(dialog.getByRole("status")).toHaveText("渲染引擎保存失败：只读文件系统");
    await expect(xelatex).toBeChecked();
    expect(stored()).toBe("xelatex");

    await expect(dialog).toContainText("当前 浅色 模式");
    await dialog.getByRole("button", { name: "浅色" }).click();
    await expect(page.locator("html")).toHaveClass(/\bdark\b/);
    await expect(dialog).toContainText("当前 深色 模式");
    expect(await page.evaluate(() => localStorage.getItem("lr-theme"))).toBe('"dark"');
    await until(async () => (await calls(host, "window_sync_theme")).some((c) => (c.args as { dark: boolean }).dark), "the window told");
    await app.screenshot("settings-appearance-dark");

    await dialog.getByRole("combobox", { name: "语言" }).selectOption("en");
    const english = page.getByRole("dialog", { name: "Settings" });
    await expect(english.getByRole("tab", { name: "Appearance" })).toBeVisible();
    await expect(english).toContainText("Adjust the interface's theme.");
    expect(await page.evaluate(() => localStorage.getItem("lr-locale"))).toBe('"en"');

    // 跟随系统 takes the system's first language and follows its changes.
    const systemLanguages = (languages: string[]) =>
      page.evaluate((list) => {
        Object.defineProperty(navigator, "languages", { get: () => list, configurable: true });
        window.dispatchEvent(new Event("languagechange"));
      }, languages);
    await english.getByRole("combobox", { name: "Language" }).selectOption("system");
    await expect(dialog.getByRole("tab", { name: "外观" })).toBeVisible();
    await systemLanguages(["en-GB", "zh-CN"]);
    await expect(english.getByRole("tab", { name: "Appearance" })).toBeVisible();
    await systemLanguages(["zh-Hant-TW", "en"]);
    await expect(dialog.getByRole("tab", { name: "外观" })).toBeVisible();
  });
});

const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

async function notificationSwitch(page: Page): Promise<{ dialog: Locator; enable: Locator }> {
  const dialog = await openSettings(page);
  await tab(dialog, "通知").click();
  return { dialog, enable: dialog.getByRole("checkbox", { name: /^启用桌面通知/ }) };
}

describe("notifications", () => {
  test("on Linux, where the desktop has no such setting, a refused permission shows no banner", async ({ host, launch }) => {
    await host.post("notification-permission", { answer: "denied" });
    const app = await launch();
    await app.page.locator(".lr-card[data-qid]").first().waitFor();
    expect(await app.page.evaluate(() => navigator.userAgent)).toMatch(/Linux/);
    await until(async () => (await host.get<Call[]>("calls")).some((c) => c.command === "plugin:notification|is_permission_granted"), "the permission asked");
    await expect(app.page.getByRole("alert").filter({ hasText: "通知权限未开启" })).toHaveCount(0);
  });

  test("a refused permission keeps the switch off and shows the banner that opens the system page", async ({ host, launch }) => {
    await host.post("notification-permission", { answer: "denied" });
    const app = await launch({ userAgent: WINDOWS });
    const { page } = app;
    const banner = page.getByRole("alert").filter({ hasText: "通知权限未开启" });
    await expect(banner).toContainText("系统通知权限还没打开，导入/AI 处理/更新提醒都收不到。");
    const { dialog, enable } = await notificationSwitch(page);
    await enable.uncheck();
    const scene = dialog.getByRole("checkbox", { name: "AI 处理完成" });
    await expect(scene).toBeDisabled();
    await enable.click();
    await expect(dialog.getByRole("alert")).toHaveText("未获得系统通知权限，请在系统设置中允许 Lorvix 通知。");
    await expect(enable).toBeChecked(false);
    await expect(scene).toBeDisabled();
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("lorvix.notifications")))!).enabled).toBe(false);
    await app.screenshot("settings-notifications-banner");
    await dialog.getByRole("button", { name: "关闭" }).last().click();

    // Windows: its settings page, through the shell's opener.
    await banner.getByRole("button", { name: "前往系统设置" }).click();
    await until(async () => (await host.get<string[]>("opened")).includes("ms-settings:notifications"), "the page opened");
    await host.post("fail", { command: "plugin:opener|open_url", error: { kind: "command", code: "E-CMD-X", messageKey: "errors.cmd.io", detail: "no handler" } });
    await banner.getByRole("button", { name: "前往系统设置" }).click();
    await expect(banner).toContainText("无法打开系统设置，请手动前往「系统设置 → 通知」");
    await banner.getByRole("button", { name: "知道了" }).click();
    await expect(banner).toHaveCount(0);
    expect(await titles(host)).toEqual([]);
  });

  test("a failing permission request says so", async ({ host, launch }) => {
    await host.post("notification-permission", { answer: "fail" });
    const { page } = await launch({ storage: { "lorvix.notifications": JSON.stringify({ enabled: false }) } });
    const { dialog, enable } = await notificationSwitch(page);
    await enable.click();
    await expect(dialog.getByRole("alert")).toHaveText("请求通知权限失败。");
    await expect(enable).toBeChecked(false);
  });

  test("granted: the welcome once on a first run, none where an earlier version ran", async ({ host, launch }) => {
    const app = await launch();
    await app.page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await until(async () => (await titles(host)).length > 0, "the welcome");
    expect(await app.page.evaluate(() => localStorage.getItem("lorvix.notifications.first-run-seen"))).not.toBeNull();
    await app.page.reload();
    await app.page.locator(".lr-card[data-qid]").first().waitFor();
    const again = await launch({ storage: { "lr-theme": '"light"' } });
    await again.page.locator(".lr-card[data-qid]").first().waitFor();
    await expect(again.page.getByRole("alert").filter({ hasText: "通知权限未开启" })).toHaveCount(0);
    // The first-run marker of the second context is set, with no welcome of its own.
    await until(() => again.page.evaluate(() => localStorage.getItem("lorvix.notifications.first-run-seen")), "the marker");
    expect(await titles(host)).toEqual(["欢迎使用 Lorvix"]);
    const [welcome] = await host.get<{ options: { body: string } }[]>("notifications");
    expect(welcome.options.body).toBe("桌面通知已经准备好啦 🎉");
  });

  test("an unticked scene sends nothing, ticked again it does", async ({ host, launch }) => {
    const ollama = await Fake.start(host, "ollama", "ollama");
    await configureAi(host, { defaultProvider: { kind: "ollama" }, ollamaEndpoint: ollama.base, selectedModel: "qwen2.5:7b" });
    await ollama.script("/api/chat", [ollamaChat("第一次解析"), ollamaChat("第二次解析")]);
    const { page } = await launch({ storage: { "lr-theme": '"light"' } });
    const explain = async () => {
      const card = page.locator('.lr-card[data-qid="math-func-001"]');
      await page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" }).fill("math-func-001");
      await card.click({ button: "right" });
      await page.getByRole("menuitem", { name: /AI 助手/ }).click();
      await page.getByRole("menu", { name: "AI 助手" }).getByRole("menuitem", { name: "生成解析" }).click();
      const result = page.getByRole("dialog", { name: "生成解析" });
      await result.waitFor();
      return result;
    };
    const scene = async (on: boolean) => {
      const { dialog } = await notificationSwitch(page);
      await dialog.getByRole("checkbox", { name: "AI 处理完成" }).setChecked(on);
      await dialog.getByRole("button", { name: "关闭" }).last().click();
    };
    await scene(false);
    const first = await explain();
    await expect(first).toContainText("第一次解析");
    await page.keyboard.press("Escape");
    await expect(first).toHaveCount(0);
    expect(await titles(host)).not.toContain("AI 处理完成");
    await scene(true);
    await expect(await explain()).toContainText("第二次解析");
    await until(async () => (await titles(host)).includes("AI 处理完成"), "the notification");
  });
});

describe("display preferences", () => {
  test("hiding the selected inbox returns to 全部; hiding 系统状态 stops its polls; the menu shows only enabled items", async ({
    host,
    launch,
  }) => {
    const app = await launch();
    const { page } = app;
    const nav = page.getByRole("navigation", { name: "题库导航" });
    await nav.getByRole("button", { name: "收件箱" }).click();
    await expect(nav.getByRole("button", { name: "收件箱" })).toHaveAttribute("aria-current", "page");
    let dialog = await openSettings(page);
    await tab(dialog, "侧栏").click();
    await dialog.getByRole("switch", { name: "收件箱" }).uncheck();
    await expect(nav.getByRole("button", { name: "收件箱" })).toHaveCount(0);
    await expect(nav.getByRole("button", { name: /^全部/ })).toHaveAttribute("aria-current", "page");
    expect(await page.evaluate(() => localStorage.getItem("lr-sidebar-hidden"))).toBe('["inbox"]');

    await until(async () => (await calls(host, "mcp_get_settings")).length > 0, "the badge polls");
    await tab(dialog, "布局").click();
    await dialog.getByRole("switch", { name: "系统状态" }).uncheck();
    const before = (await calls(host, "mcp_get_settings")).length;
    // The conflict poll runs at the same five seconds: two of its rounds
    // after hiding are more than one round of the badges.
    const conflictRounds = (await calls(host, "list_conflicts")).length;
    await until(async () => (await calls(host, "list_conflicts")).length >= conflictRounds + 2, "two conflict polls", 20_000);
    expect((await calls(host, "mcp_get_settings")).length).toBe(before);

    await tab(dialog, "右键菜单").click();
    await dialog.getByRole("button", { name: "刷新", exact: true }).click();
    await dialog.getByRole("button", { name: "打开设置", exact: true }).click();
    await expect(dialog.getByRole("button", { name: "打开设置", exact: true })).toHaveText("ON");
    await expect(dialog.locator('[data-lr-item="settings"]')).toContainText("工具");
    await app.screenshot("settings-ctxmenu");
    await dialog.getByRole("button", { name: "关闭" }).last().click();
    await page.locator('[data-pane="inspector"]').click({ button: "right" });
    await expect(page.getByRole("menu").getByRole("menuitem")).toHaveText(["排列方式", "显示左栏", "显示右栏", "切换深浅色", "打开设置"]);
    await page.getByRole("menu").getByRole("menuitem", { name: "打开设置" }).click();
    dialog = page.getByRole("dialog", { name: "设置" });
    await dialog.waitFor();
  });

  test("shortcuts: a conflict changes nothing, Delete disables, 重置 restores, a plain letter keeps capturing", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    const dialog = await openSettings(page);
    await tab(dialog, "快捷键").click();
    const row = (action: string) => dialog.locator(`[data-lr-action="${action}"]`);
    const binding = (action: string) => row(action).locator("[data-lr-binding]");
    await expect(binding("openSettings")).toHaveText("Ctrl+,");

    await row("openSettings").getByRole("button", { name: "重新绑定" }).click();
    await expect(binding("openSettings")).toHaveText("按键…");
    await expect(row("openSettings").getByRole("button", { name: "取消" })).toBeVisible();
    await page.keyboard.press("k");
    await expect(binding("openSettings")).toHaveText("按键…");
    await app.screenshot("settings-shortcuts-capturing");
    await page.keyboard.press("Control+f");
    await expect(dialog.getByRole("alert")).toHaveText("该组合键已绑定给「聚焦搜索框」，请换一个");
    await expect(binding("openSettings")).toHaveText("Ctrl+,");
    expect(await page.evaluate(() => localStorage.getItem("lr-keybindings"))).toBeNull();
    await app.screenshot("settings-shortcuts-conflict");

    // Escape ends the capture, not the dialog.
    await row("viewList").getByRole("button", { name: "重新绑定" }).click();
    await page.keyboard.press("Escape");
    await expect(binding("viewList")).toHaveText("Ctrl+1");
    await expect(dialog).toBeVisible();

    await row("toggleBasket").getByRole("button", { name: "重新绑定" }).click();
    await page.keyboard.press("Delete");
    await expect(binding("toggleBasket")).toHaveText("—");
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("lr-keybindings")))!)).toEqual({ toggleBasket: [] });
    await dialog.getByRole("button", { name: "关闭" }).last().click();
    await page.locator('[data-pane="inspector"]').click();
    await page.keyboard.press("Control+b");
    const basket = page.getByRole("dialog", { name: /组卷篮/ });
    // The settings shortcut still answers, so the key press was handled by now.
    await page.keyboard.press("Control+,");
    await dialog.waitFor();
    await expect(basket).toHaveCount(0);

    await tab(dialog, "快捷键").click();
    await row("toggleBasket").getByRole("button", { name: "重置" }).click();
    await expect(binding("toggleBasket")).toHaveText("Ctrl+B");
    await dialog.getByRole("button", { name: "关闭" }).last().click();
    await page.locator('[data-pane="inspector"]').click();
    await page.keyboard.press("Control+b");
    await basket.waitFor();
  });

  test("losing the window's focus ends the capture", async ({ launch }) => {
    const { page } = await launch();
    const dialog = await openSettings(page);
    await tab(dialog, "快捷键").click();
    const row = dialog.locator('[data-lr-action="viewCard"]');
    await row.getByRole("button", { name: "重新绑定" }).click();
    await expect(row.locator("[data-lr-binding]")).toHaveText("按键…");
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await expect(row.locator("[data-lr-binding]")).toHaveText("Ctrl+2");
  });
});

describe("developer tab", () => {
  test("a copied IDE template is on the clipboard as shown", async ({ host, launch }) => {
    const app: App = await launch();
    await app.context.grantPermissions(["clipboard-read", "clipboard-write"]);
    const { page } = app;
    const dialog = await openDeveloper(page);
    await expect(dialog.getByRole("tabpanel")).toContainText("lorvix install");
    await dialog.getByRole("tab", { name: "IDE 配置模板" }).click();
    await expect(dialog.locator("[data-lr-ide-path]")).toHaveText("~/.config/Claude/claude_desktop_config.json");
    await dialog.getByRole("button", { name: "Codex" }).click();
    await expect(dialog.locator("[data-lr-ide-path]")).toHaveText("~/.codex/config.toml");
    const shown = await dialog.locator('[data-lr-snippet="codex"]').innerText();
    expect(shown).toContain(`LORVIX_LIBRARY = ${JSON.stringify(host.library)}`);
    await dialog.getByRole("button", { name: "复制", exact: true }).click();
    await expect(dialog.getByRole("button", { name: "已复制" })).toBeVisible();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(shown);
    await dialog.getByRole("button", { name: "已复制" }).waitFor({ state: "detached" });
    await dialog.getByRole("button", { name: "Cursor" }).click();
    const json = await dialog.locator('[data-lr-snippet="cursor"]').innerText();
    await dialog.getByRole("button", { name: "复制", exact: true }).click();
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === json, "the JSON copied");
    expect(JSON.parse(json).mcpServers.lorvix.args).toEqual(["serve", "--mcp"]);
  });
});

describe("about", () => {
  let signed: Signed;
  beforeAll(() => {
    signed = signedUpdate();
  });

  test("the update row follows the provider: check, download, install, relaunch", async ({ host, launch }) => {
    await startUpdates(host, signed, { hold: ["check", "progress", "install"] });
    const app = await launch();
    const { page } = app;
    const dialog = await openSettings(page);
    await tab(dialog, "关于").click();
    const panel = dialog.getByRole("tabpanel");
    await expect(panel.locator("[data-lr-version]")).toHaveText(/^v\d+\.\d+/);
    const button = panel.locator("[data-lr-update]");
    await heldAt(host, "check");
    await expect(button).toHaveText("检查中…");
    await expect(button).toBeDisabled();

    await host.post("updater/release", { point: "check" });
    await heldAt(host, "progress");
    await expect(button).toHaveText(/^下载中 \d+% · v9\.0\.0$/);
    await expect(button).toBeDisabled();
    await host.post("updater/release", { point: "progress" });
    await expect(button).toHaveText("安装更新 v9.0.0");
    await expect(button).toHaveClass(/lr-button-primary/);
    await app.screenshot("settings-about");

    await button.click();
    await heldAt(host, "install");
    await expect(button).toHaveText("正在安装 v9.0.0…");
    await expect(button).toBeDisabled();
    await host.post("updater/release", { point: "install" });
    await expect(button).toHaveText("点击重启完成 v9.0.0");
    await expect(button).toHaveClass(/lr-button-primary/);
    await button.click();
    await until(async () => (await updaterState(host)).restarts === 1, "the relaunch");
  });

  test("up to date reads so, and a click checks again", async ({ host, launch }) => {
    await startUpdates(host, signed, { version: "0.1.0" });
    const { page } = await launch();
    const dialog = await openSettings(page);
    await tab(dialog, "关于").click();
    const button = dialog.locator("[data-lr-update]");
    await expect(button).toHaveText("已是最新（重新检查）");
    expect(await button.getAttribute("class")).not.toMatch(/lr-button-primary/);
    await button.click();
    await until(async () => (await calls(host, "plugin:updater|check")).length === 2, "the second check");
    await expect(button).toHaveText("已是最新（重新检查）");
  });
});
