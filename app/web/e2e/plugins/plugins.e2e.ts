// The plugin tab against the real plugin commands: a fixture set of built-in
// plugins among the host's resources, a plugin folder chosen through the
// scripted folder dialog, and what the commands leave in the plugins folder.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe } from "vitest";
import { expect, launch, test, until } from "../harness/fixture";
import { TestHost } from "../harness/host";

const plugins = (host: TestHost) => join(host.root, "data", "app.lorvix.local", "plugins");
interface RegistryRecord {
  manifest_json: string;
  enabled: boolean;
  authorized_permissions: string[];
  source: string;
}
const registry = (host: TestHost): RegistryRecord[] =>
  JSON.parse(readFileSync(join(plugins(host), "registry.json"), "utf8")).entries;

function manifest(id: string, name: string, version: string, permissions: string[], minAppVersion = "0.1.0", description = "") {
  return { id, name, version, minAppVersion, author: "测试作者", description, panel: { entry: "index.html", title: name }, permissions };
}

function writePlugin(dir: string, m: ReturnType<typeof manifest>) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "manifest.json"), JSON.stringify(m));
  writeFileSync(join(dir, "index.html"), `<!doctype html><p>${m.name}</p>`);
}

async function startHost(): Promise<TestHost> {
  return TestHost.start({
    prepare: (root) => {
      const set = join(root, "resources", "resources", "builtin-plugins");
      writePlugin(join(set, "alpha"), manifest("alpha", "阿尔法", "1.10", ["kv.readwrite"], "0.1.0", "把题目导出成卡片"));
      writePlugin(join(set, "beta"), manifest("beta", "贝塔", "2.0.0", ["question.read"]));
      writePlugin(join(root, "src", "alpha-old"), manifest("alpha", "阿尔法", "1.2", ["kv.readwrite"]));
      writePlugin(join(root, "src", "mine"), manifest("mine", "我的插件", "0.3.0", ["question.write", "net.fetch", "kv.readwrite"], "0.1.0", "给题目补上来源"));
      writePlugin(join(root, "src", "future"), manifest("future", "未来插件", "1.0.0", [], "9.0.0"));
    },
    env: (root) => ({ LORVIX_RESOURCE_DIR: join(root, "resources") }),
  });
}

async function openPlugins(page: Page): Promise<void> {
  await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
  await page.getByRole("button", { name: "帮助" }).click();
  await page.getByRole("menuitem", { name: "偏好设置" }).click();
  await page.getByRole("tab", { name: "插件" }).click();
  await page.getByText("安装内置插件，启用/禁用、卸载本地插件，扩展应用能力。").waitFor();
}

describe("plugin tab", () => {
  test("shows only in developer mode", async ({ host, launch: open }) => {
    const { page } = await open();
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await page.getByRole("button", { name: "帮助" }).click();
    await page.getByRole("menuitem", { name: "偏好设置" }).click();
    await page.getByRole("tab", { name: "OCR" }).waitFor();
    await expect(page.getByRole("tab", { name: "插件" })).toHaveCount(0);
    expect(await host.invoke("plugin_list_builtin").catch((e) => e.code)).toBe("E-PLUGIN-NOT-FOUND");
  });

  test("built-in list, install from a folder, switch, uninstall, broken", async ({ browser }) => {
    const host = await startHost();
    try {
      expect(await host.invoke("dev_mode_set", { enabled: true })).toEqual({ enabled: true });
      await host.invoke("plugin_install_from_dir", { sourceDir: join(host.root, "src", "alpha-old"), authorizedPermissions: [] });
      await host.invoke("plugin_install_from_dir", { sourceDir: join(host.root, "src", "future"), authorizedPermissions: [] });
      const app = await launch(browser, host);
      const { page } = app;
      await openPlugins(page);
      // The tab's heading once, not again inside the tab.
      await expect(page.getByRole("tabpanel").getByRole("heading", { name: "插件", exact: true })).toHaveCount(1);

      // 1.2 installed against 1.10 offered is older: numbers, not text.
      const builtins = page.getByRole("region", { name: "内置插件" });
      const alpha = builtins.locator('[data-plugin="alpha"]');
      await expect(alpha.getByRole("button")).toHaveText("更新");
      await alpha.getByText("版本 1.10 · 作者 测试作者").waitFor();
      // A row says what its plugin does, in its manifest's words; one without any says nothing.
      await expect(alpha.locator(".lr-plugin-description")).toHaveText("把题目导出成卡片");
      await expect(builtins.locator('[data-plugin="beta"] .lr-plugin-description')).toHaveCount(0);
      await expect(builtins.locator('[data-plugin="beta"]').getByRole("button")).toHaveText("安装");

      const installed = page.getByRole("region", { name: "已安装插件" });
      const future = installed.locator('[data-plugin="future"]');
      await expect(future.getByRole("alert")).toHaveText("需要 App 版本 >= 9.0.0，当前版本 0.7.0-594");
      await expect(future.getByRole("button", { name: "打开面板" })).toHaveCount(0);
      await app.screenshot("plugins-tab");

      // From a folder: the manifest's permissions with their warnings, then the files on disk.
      const folder = join(host.root, "src", "mine");
      await host.post("dialog", { command: "plugin:dialog|open", answer: folder });
      await installed.getByRole("button", { name: "从文件夹安装" }).click();
      const dialog = page.getByRole("dialog", { name: "我的插件 请求以下权限：" });
      await dialog.waitFor();
      await dialog.getByText("ID：mine").waitFor();
      await dialog.getByText("（高风险：可修改/覆盖题库中任意题目，不限于插件自己创建的）").waitFor();
      await dialog.getByText("（高风险：可访问任意网络地址）").waitFor();
      await dialog.getByText(`安装来源：${folder}`).waitFor();
      // Each permission in words, its name beside them.
      await expect(dialog.locator(".lr-plugin-permission-list li")).toHaveText([
        "把题目保存进当前题库 question.write（高风险：可修改/覆盖题库中任意题目，不限于插件自己创建的）",
        "访问网络 net.fetch（高风险：可访问任意网络地址）",
        "读写插件自己的数据 kv.readwrite",
      ]);
      await app.screenshot("plugins-permission-dialog");
      await dialog.getByRole("button", { name: "同意并安装" }).click();
      const mine = installed.locator('[data-plugin="mine"]');
      await mine.waitFor();
      await expect(mine.locator(".lr-plugin-description")).toHaveText("给题目补上来源");
      await mine.scrollIntoViewIfNeeded();
      await app.screenshot("plugins-tab-descriptions");
      await expect(dialog).toHaveCount(0);
      await expect(mine.locator(".lr-plugin-chip")).toHaveText([
        "把题目保存进当前题库 question.write",
        "访问网络 net.fetch",
        "读写插件自己的数据 kv.readwrite",
      ]);
      expect(readFileSync(join(plugins(host), "mine", "index.html"), "utf8")).toContain("我的插件");
      const record = registry(host).find((r) => JSON.parse(r.manifest_json).id === "mine")!;
      expect(record).toMatchObject({ enabled: true, source: "user", authorized_permissions: ["question.write", "net.fetch", "kv.readwrite"] });
      await expect(mine.getByRole("button", { name: "打开面板" })).toBeVisible();

      // The switch writes "enabled"; a disabled plugin offers no panel.
      const toggle = mine.getByRole("switch", { name: "我的插件" });
      await toggle.click();
      await mine.getByText("已禁用").waitFor();
      await until(() => registry(host).find((r) => JSON.parse(r.manifest_json).id === "mine")?.enabled === false, "disabled on disk");
      await expect(mine.getByRole("button", { name: "打开面板" })).toHaveCount(0);
      await toggle.click();
      await mine.getByText("已启用").waitFor();

      // Uninstalling asks first and removes the folder.
      await mine.getByRole("button", { name: "卸载" }).click();
      const ask = page.getByRole("dialog", { name: "卸载「我的插件」？" });
      await ask.getByText("这会永久删除该插件保存的数据（KV 存储与日志文件），且无法撤销。").waitFor();
      await ask.getByRole("button", { name: "卸载" }).click();
      await expect(mine).toHaveCount(0);
      expect(existsSync(join(plugins(host), "mine"))).toBe(false);
      expect(registry(host).map((r) => JSON.parse(r.manifest_json).id)).toEqual(["alpha", "future"]);

      // The built-in installation replaces nothing of the user's: its refusal is shown.
      await alpha.getByRole("button", { name: "更新" }).click();
      await page.getByRole("dialog", { name: "阿尔法 请求以下权限：" }).getByText("安装来源：内置插件").waitFor();
      await page.getByRole("button", { name: "同意并安装" }).click();
      await page.getByText(/^安装插件失败：已存在同 id 的用户插件 alpha（版本 1\.2）/).waitFor();
      expect(app.errors).toEqual([]);
      await app.context.close();
    } finally {
      await host.stop();
    }
  });
});
