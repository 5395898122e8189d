// The MCP and REST tabs against the real servers: consent, the copied stdio
// snippet started as shown, the HTTP server reached with the token the
// screen copies, REST tokens with curl, and the bind behind the phrase.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:net";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import type { Page } from "playwright-core";
import { describe } from "vitest";
import { expect, test, until, type App, type Call } from "../harness/fixture";
import { REPO, type TestHost } from "../harness/host";
import { openDeveloper } from "../settings/open";

const LORVIX = process.env.LORVIX_BIN ?? join(REPO, "build/debug/bin/lorvix");
const SDK = join(REPO, "tests/mcp-sdk/node_modules/@modelcontextprotocol/sdk/dist/esm/client");
// The official client, as the MCP tests install it.
const sdk = async (file: string) => import(pathToFileURL(join(SDK, file)).href);

async function openTab(app: App, tab: string) {
  await app.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const { page } = app;
  await page.locator(".lr-card[data-qid]").first().waitFor();
  const dialog = await openDeveloper(page);
  await dialog.getByRole("tab", { name: tab }).click();
}

const clipboard = (page: Page) => page.evaluate(() => navigator.clipboard.readText());
const settingsFile = (host: TestHost, name: string) => JSON.parse(readFileSync(join(host.root, "config", "app.lorvix.local", name), "utf8"));

async function callsOf(host: TestHost, command: string): Promise<Call[]> {
  return (await host.get<Call[]>("calls")).filter((c) => c.command === command);
}

describe("MCP and REST settings", () => {
  test("MCP: consent, the copied stdio snippet answers, the HTTP server takes the shown token, the public bind needs the phrase", async ({
    host,
    launch,
  }) => {
    const app = await launch();
    const { page } = app;
    await openTab(app, "MCP 接入");
    await page.getByRole("checkbox", { name: "启用 MCP server" }).click();
    const consent = page.getByRole("dialog", { name: "MCP server 启用" });
    await expect(consent).toContainText("agent 不能修改 / 删除你已有的题");
    // Where the calls are kept, as it exists today.
    await expect(consent).toContainText("题库的 .index/mcp-call-log.db");
    await expect(consent).not.toContainText("设置 > 隐私");
    expect(await callsOf(host, "mcp_set_enabled")).toEqual([]);
    await consent.getByRole("button", { name: "☑️ 启用" }).click();
    await page.getByText("MCP server 已启用").first().waitFor();
    expect(settingsFile(host, "mcp-settings.json").enabled).toBe(true);
    await expect(page.getByText(/^首次启用：/)).toHaveCount(1);

    // The snippet as copied, started the way a client would.
    await page.locator(".lr-agents-snippet").getByRole("button", { name: "复制" }).click();
    const snippet = JSON.parse(await clipboard(page));
    const entry = snippet.mcpServers.lorvix;
    expect(entry).toEqual({ command: "lorvix", args: ["serve", "--mcp"], env: { LORVIX_LIBRARY: host.library } });
    const { Client } = await sdk("index.js");
    const { StdioClientTransport } = await sdk("stdio.js");
    const stdio = new Client({ name: "ui-test", version: "1.0.0" });
    await stdio.connect(
      new StdioClientTransport({
        command: LORVIX, // what "lorvix" names once installed on PATH
        args: entry.args,
        env: { ...entry.env, HOME: join(host.root, "home"), XDG_CONFIG_HOME: join(host.root, "config"), PATH: process.env.PATH ?? "" },
        stderr: "ignore",
      }),
    );
    const viaStdio = await stdio.listTools();
    expect(viaStdio.tools.map((t: { name: string }) => t.name)).toContain("search");
    await stdio.close();

    await page.getByRole("radio", { name: "HTTP（远程访问）" }).click();
    await page.getByText("HTTP 传输已启动").first().waitFor();
    const status = await host.invoke<{ addr: string; token: string }>("mcp_http_status", { libPath: host.library });
    const address = `http://${status.addr}/mcp`;
    await expect(page.locator("[data-lr-mcp-address]")).toHaveText(address);
    const masked = (await page.locator("[data-lr-mcp-token]").textContent())!;
    expect(masked).not.toContain(status.token);
    await page.locator(".lr-agents-http").getByRole("button", { name: "复制" }).click();
    await page.getByText("token 已复制").first().waitFor();
    const token = await clipboard(page);
    expect(token).toBe(status.token);
    await app.screenshot("settings-mcp-1280");

    const { StreamableHTTPClientTransport } = await sdk("streamableHttp.js");
    const http = new Client({ name: "ui-test", version: "1.0.0" });
    const transport = new StreamableHTTPClientTransport(new URL(address), { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
    await http.connect(transport);
    expect((await http.listTools()).tools.length).toBe(viaStdio.tools.length);
    await transport.terminateSession().catch(() => {});
    await http.close();
    await expect(page.locator(".lr-bottombar")).toContainText(/MCP 已启用 · 被调用 \d+ 次/);

    // All interfaces only once the phrase is typed exactly.
    await page.getByRole("radio", { name: "允许局域网/公网访问" }).click();
    const ask = page.getByRole("dialog", { name: "允许局域网/公网访问" });
    await expect(ask).toContainText("请输入「我理解风险」以继续");
    const confirm = ask.getByRole("button", { name: "确认允许" });
    await expect(confirm).toBeDisabled();
    await ask.getByRole("textbox", { name: "确认词" }).fill("我理解风险 ");
    await expect(confirm).toBeDisabled();
    await ask.getByRole("textbox", { name: "确认词" }).fill("我理解风险");
    await expect(confirm).toBeEnabled();
    expect(await callsOf(host, "mcp_set_http_bind")).toEqual([]);
    await confirm.click();
    await page.getByText("已允许局域网/公网访问").first().waitFor();
    expect((await callsOf(host, "mcp_set_http_bind"))[0].args).toEqual({ libPath: host.library, bind: "0.0.0.0", confirmWord: "fskqo" });
    expect(settingsFile(host, "mcp-settings.json").http_bind).toBe("0.0.0.0");
    await page.getByRole("radio", { name: "仅本机 127.0.0.1" }).click();
    await page.getByText("已切换为仅本机访问").first().waitFor();
    expect((await callsOf(host, "mcp_set_http_bind"))[1].args).toEqual({ libPath: host.library, bind: "127.0.0.1" });

    await page.getByRole("radio", { name: "stdio（本地进程）" }).click();
    await page.getByText("已切换回 stdio 传输").first().waitFor();
    expect(await host.invoke("mcp_http_status", { libPath: host.library })).toBeNull();
  });

  test("REST: a token is shown once, works with curl and fails after revocation", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    await openTab(app, "REST API");
    await page.getByRole("checkbox", { name: "启用 REST API" }).click();
    const restConsent = page.getByRole("dialog", { name: "REST API 启用" });
    await expect(restConsent).toContainText("题库的 .index/http-api-call-log.db");
    await expect(restConsent).not.toContainText("设置 > 隐私");
    await restConsent.getByRole("button", { name: "☑️ 启用" }).click();
    await page.getByText("REST API 已启用").first().waitFor();
    const settings = await host.invoke<{ bind: string; port: number }>("http_api_get_settings", { libPath: host.library });
    const base = `http://${settings.bind}:${settings.port}/api/v1`;
    await expect(page.locator("[data-lr-rest-base]")).toHaveText(base);
    await expect(page.locator(".lr-bottombar")).toContainText("REST API 已启用");

    await page.getByRole("textbox", { name: "token 名称" }).fill("  LMS 集成  ");
    await page.getByRole("button", { name: "生成 token" }).click();
    const shown = page.locator("[data-lr-created-token]");
    await shown.waitFor();
    await app.screenshot("settings-rest-token-1280");
    const token = (await shown.textContent())!.trim();
    expect(token).toMatch(/^[0-9a-f]{32,}$/);
    expect((await callsOf(host, "http_api_create_token"))[0].args).toEqual({ libPath: host.library, name: "LMS 集成", scope: "read" });
    // The dialog copies the token itself.
    await app.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin });
    await page.getByRole("dialog", { name: "生成 token" }).getByRole("button", { name: "复制", exact: true }).click();
    await page.locator(".lr-toast", { hasText: "token 已复制" }).waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(token);
    await page.getByRole("button", { name: "我已复制，关闭" }).click();
    await expect(shown).toHaveCount(0);
    expect(await page.content()).not.toContain(token);
    const row = page.locator(".lr-agents-tokens tbody tr");
    await expect(row).toHaveCount(1);
    await expect(row.first()).toContainText("从未");

    const curl = (t: string) =>
      execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", `Authorization: Bearer ${t}`, `${base}/libraries`], {
        encoding: "utf8",
      });
    expect(curl(token)).toBe("200");
    expect(curl("0".repeat(token.length))).toBe("401");

    await row.first().getByRole("button", { name: "吊销" }).click();
    await page.getByText("token 已吊销").first().waitFor();
    await expect(row.first()).toContainText("已吊销");
    expect(curl(token)).toBe("401");

    // A blank after the phrase is not the phrase; cancelling changes nothing.
    await page.getByRole("radio", { name: "允许局域网/公网访问" }).click();
    const ask = page.getByRole("dialog", { name: "允许局域网/公网访问" });
    await expect(ask).toContainText("只要拿到 token 就可以调用你的题库 REST API");
    await ask.getByRole("textbox", { name: "确认词" }).fill("我理解风险 ");
    await expect(ask.getByRole("button", { name: "确认允许" })).toBeDisabled();
    await ask.getByRole("button", { name: "取消" }).click();
    await expect(ask).toHaveCount(0);
    expect(await callsOf(host, "http_api_set_bind")).toEqual([]);
    expect(await page.getByRole("radio", { name: "仅本机 127.0.0.1" }).isChecked()).toBe(true);

    await page.getByRole("checkbox", { name: "启用 REST API" }).click();
    await page.getByText("REST API 已关闭").first().waitFor();
    await until(async () => (await host.invoke("http_api_status", {})) === null, "the REST server stopped");
    expect(existsSync(join(host.root, "config", "app.lorvix.local", "rest-api-settings.json"))).toBe(true);
  });

  test("REST: a port already taken leaves the setting off with the start error", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    const blocker = await new Promise<Server>((ok) => {
      const s = createServer();
      s.listen(0, "127.0.0.1", () => ok(s));
    });
    const port = (blocker.address() as { port: number }).port;
    try {
      // A setting that asks for the taken port, enabled once before.
      await host.invoke("http_api_set_enabled", { libPath: host.library, enabled: true });
      await host.invoke("http_api_set_enabled", { libPath: host.library, enabled: false });
      const file = join(host.root, "config", "app.lorvix.local", "rest-api-settings.json");
      const s = JSON.parse(readFileSync(file, "utf8"));
      writeFileSync(file, JSON.stringify({ ...s, port }));
      await openTab(app, "REST API");
      await page.getByRole("checkbox", { name: "启用 REST API" }).click();
      await page.getByText(/^启用失败：/).first().waitFor();
      // The switch is drawn from the setting, so it may show off before the
      // screen has turned the setting back off: wait for the file itself.
      await until(
        async () => !(await host.invoke<{ enabled: boolean }>("http_api_get_settings", { libPath: host.library })).enabled,
        "the setting off again",
      );
      await until(async () => !(await page.getByRole("checkbox", { name: "启用 REST API" }).isChecked()), "the switch off again");
    } finally {
      blocker.close();
    }
  });

  test("REST after a restart: enabled but not started shows it stopped, with its start button and no address", async ({ host, launch }) => {
    // What a restart leaves: consent on, and nothing listening (start-up starts no server).
    await host.invoke("http_api_set_enabled", { libPath: host.library, enabled: true });
    expect(await host.invoke("http_api_status", {})).toBeNull();
    const app = await launch();
    const { page } = app;
    await openTab(app, "REST API");
    await until(() => page.getByRole("checkbox", { name: "启用 REST API" }).isChecked(), "the switch on");
    await expect(page.getByText("REST API 未运行")).toHaveCount(1);
    await expect(page.locator("[data-lr-rest-base]")).toHaveCount(0);
    await app.screenshot("settings-rest-after-restart");

    await page.getByRole("button", { name: "启动 REST API" }).click();
    await page.getByText("REST API 已启动").first().waitFor();
    const status = await host.invoke<{ addr: string }>("http_api_status", {});
    const base = `http://${status.addr}/api/v1`;
    await expect(page.locator("[data-lr-rest-base]")).toHaveText(base);
    await expect(page.getByText("REST API 未运行")).toHaveCount(0);
    const code = execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", `${base}/libraries`], { encoding: "utf8" });
    expect(code).toBe("401"); // it listens: without a token it refuses
    // The library segment of the paths is the folder's name.
    await expect(page.locator(".lr-agents")).toContainText("接口路径中的 <库名> 是题库文件夹的名称：sample-library");
  });

  test("times follow the interface language, not the system's", async ({ host, launch }) => {
    await host.invoke("http_api_set_enabled", { libPath: host.library, enabled: true });
    await host.invoke("http_api_create_token", { libPath: host.library, name: "LMS", scope: "read" });
    const cases: { system: string; storage: Record<string, string>; label: string; date: RegExp }[] = [
      { system: "en-US", storage: {}, label: "首次启用：", date: /^\d{4}年\d{1,2}月\d{1,2}日 \d{1,2}:\d{2}$/ },
      { system: "zh-CN", storage: { "lr-locale": '"en"' }, label: "First enabled: ", date: /^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2}:\d{2}\s[AP]M$/ },
    ];
    for (const c of cases) {
      const app = await launch({ locale: c.system, storage: c.storage });
      const { page } = app;
      await page.locator(".lr-card[data-qid]").first().waitFor();
      const dialog = await openDeveloper(page);
      await dialog.getByRole("tab", { name: "REST API" }).click();
      const first = page.locator(".lr-agents-switch + p");
      await first.waitFor();
      const shown = (await first.textContent())!;
      expect(shown.startsWith(c.label)).toBe(true);
      expect(shown.slice(c.label.length)).toMatch(c.date);
      expect((await page.locator(".lr-agents-tokens tbody tr td").nth(2).textContent())!).toMatch(c.date);
    }
  });

  test("MCP: switching to HTTP says it is starting until the server answers", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    // The start is held back here, as a slow start holds the window.
    let release = () => {};
    let held = false;
    await page.route("**/__lorvix/invoke", async (route) => {
      if (decodeURIComponent(route.request().headers()["lorvix-command"] ?? "") === "mcp_http_start") {
        held = true;
        await new Promise<void>((ok) => (release = ok));
      }
      await route.continue();
    });
    await host.invoke("mcp_set_enabled", { libPath: host.library, enabled: true });
    await openTab(app, "MCP 接入");
    const address = page.locator("[data-lr-mcp-address]");
    for (const round of ["first", "again"]) {
      await page.getByRole("radio", { name: "HTTP（远程访问）" }).click();
      await until(() => held, "the held start");
      await expect(address, round).toHaveText("正在启动…");
      release();
      held = false;
      const status = await until(() => host.invoke<{ addr: string } | null>("mcp_http_status", { libPath: host.library }), "the server");
      await expect(address, round).toHaveText(`http://${status.addr}/mcp`);
      await page.getByRole("radio", { name: "stdio（本地进程）" }).click();
      await page.getByText("已切换回 stdio 传输").first().waitFor();
    }
  });
});
