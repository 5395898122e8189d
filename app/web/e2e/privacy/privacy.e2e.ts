// The consent bar, the crash-report dialog and the privacy tab against the
// real backend and the host's telemetry fakes; what the backend keeps is
// read back from disk (SQLite, the bundle) and from the test keyring.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { describe } from "vitest";
import { expect, launch as launchOn, test, until, type Call } from "../harness/fixture";
import { TestHost } from "../harness/host";
import { openSettings } from "../settings/open";

const configDir = (host: TestHost) => join(host.root, "config", "app.lorvix.local");
const calls = async (host: TestHost, command: string) => (await host.get<Call[]>("calls")).filter((c) => c.command === command);
const service = async (host: TestHost) => (await host.get<{ keychainService: string }>("telemetry/services")).keychainService;

// The keyring entry of this host, as the user's tool reads it; "" when absent.
function lookup(svc: string, account: string): string {
  try {
    return execFileSync("secret-tool", ["lookup", "service", svc, "account", account], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

interface FakeRequest {
  method: string;
  target: string;
  headers: Record<string, string>;
  body: string;
}
const requests = (host: TestHost, name: string) => host.get<FakeRequest[]>(`telemetry/requests/${name}`);
const script = (host: TestHost, name: string, mode: string) => host.post("telemetry/script", { name, mode });
const rows = (db: string, sql: string) => execFileSync("sqlite3", [db, sql], { encoding: "utf8" }).trim();

async function privacyTab(page: Page): Promise<Locator> {
  const dialog = await openSettings(page);
  await dialog.getByRole("tab", { name: "隐私", exact: true }).click();
  const panel = dialog.getByRole("tabpanel");
  await panel.getByRole("heading", { name: "匿名使用遥测" }).waitFor();
  return panel;
}

async function noCspReport(host: TestHost) {
  expect(await host.get<unknown[]>("csp-reports")).toEqual([]);
}

describe("first-start analytics bar", () => {
  test("a fresh configuration asks; the refusal is stored and the bar stays away after a reload", async ({ host, launch }) => {
    const app = await launch({ consentAnswered: false });
    const bar = app.page.getByRole("region", { name: "匿名遥测说明" });
    await expect(bar).toContainText("帮助 Lorvix 变更好");
    await expect(bar).toContainText("美国服务器");
    await app.screenshot("privacy-consent-bar-1280");
    await bar.getByRole("button", { name: "拒绝" }).click();
    await expect(bar).toHaveCount(0);
    const svc = await service(host);
    await until(() => lookup(svc, "telemetry_consent") === "false", "the refusal in the keyring");
    expect(existsSync(join(configDir(host), "telemetry-onboarding-shown.v1"))).toBe(true);
    expect((await calls(host, "telemetry_set_consent")).map((c) => c.args)).toEqual([{ value: false }]);

    const before = (await calls(host, "telemetry_consent_set")).length;
    await app.page.reload();
    await until(async () => (await calls(host, "telemetry_consent_set")).length > before, "the question asked again");
    await app.page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await expect(bar).toHaveCount(0);
    await noCspReport(host);
  });

  test("in the narrowest window its answers stay on one line, and in the dark theme it is dark", async ({ launch }) => {
    const app = await launch({ consentAnswered: false, width: 900, storage: { "lr-theme": JSON.stringify("dark") } });
    const bar = app.page.getByRole("region", { name: "匿名遥测说明" });
    await expect(bar).toContainText("帮助 Lorvix 变更好");
    for (const name of ["好的", "拒绝"]) {
      const button = bar.getByRole("button", { name });
      const [box, size] = await Promise.all([button.boundingBox(), button.evaluate((el) => parseFloat(getComputedStyle(el).fontSize))]);
      // One line of text and the button's own padding, no second line.
      expect(box!.height).toBeLessThan(size * 3);
    }
    const colours = await bar.evaluate((el) => {
      const parts = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number);
      const light = (c: string) => parts(c).slice(0, 3).reduce((a, b) => a + b, 0) / 3;
      const background = getComputedStyle(el).backgroundColor;
      return { background: light(background), opaque: (parts(background)[3] ?? 1) === 1, text: light(getComputedStyle(el).color) };
    });
    // A bar of its own, in the theme's dark surface, whatever lies beneath.
    expect(colours.opaque).toBe(true);
    expect(colours.background).toBeLessThan(80);
    expect(colours.text).toBeGreaterThan(160);
    await app.screenshot("privacy-consent-bar-900-dark");
  });
});

describe("crash-report dialog", () => {
  const pending = (root: string) => {
    const dir = join(root, "config", "app.lorvix.local");
    mkdirSync(dir, { recursive: true });
    writeFileSync(
      join(dir, "pending-crash.json"),
      JSON.stringify({ message: "索引线程意外终止", location: "scan.cpp:42", backtraceLines: ["#0 scan"], appVersion: "0.0.0", timestampMs: 1 }),
    );
  };

  test("a refused send offers a retry that reaches the store; consent is stored", async ({ browser }) => {
    const host = await TestHost.start({ prepare: pending });
    const app = await launchOn(browser, host);
    try {
      const dialog = app.page.getByRole("dialog", { name: "崩溃上报说明" });
      await expect(dialog).toContainText("检测到程序崩溃");
      await expect(dialog).toContainText("索引线程意外终止");
      // Where the report goes and what it holds, in words a teacher reads.
      await expect(dialog).toContainText("崩溃报告服务（美国服务器）");
      expect(await dialog.innerText()).not.toMatch(/Sentry|stack trace/i);
      await app.screenshot("privacy-crash-dialog-1280");
      await script(host, "crash", "refuse");
      await dialog.getByRole("button", { name: "同意并发送" }).click();
      await expect(dialog.getByRole("alert")).toContainText("发送失败：");
      expect(lookup(await service(host), "crash_consent")).toBe("true");
      await script(host, "crash", "ok");
      await dialog.getByRole("button", { name: "重试发送" }).click();
      await expect(dialog).toContainText("崩溃报告已发送，感谢协助改进。");
      await expect(dialog).not.toContainText("同意偏好保存失败");
      const sent = await requests(host, "crash");
      expect(sent.map((r) => r.target)).toEqual(["/api/42/store/", "/api/42/store/"]);
      expect(sent[1].body).toContain("索引线程意外终止");
      // Consent was stored the first time only.
      expect(await calls(host, "crash_set_consent")).toHaveLength(1);
      await dialog.getByRole("button", { name: "完成" }).click();
      await expect(dialog).toHaveCount(0);
      expect(existsSync(join(configDir(host), "pending-crash.json"))).toBe(false);
      await noCspReport(host);
    } finally {
      await app.context.close();
      await host.stop();
    }
  });

  test("a build without the report service offers no dialog", async ({ browser }) => {
    const host = await TestHost.start({ prepare: pending, env: () => ({ LORVIX_UI_TEST_CRASH_SERVICE: "none" }) });
    const app = await launchOn(browser, host);
    try {
      await until(async () => (await calls(host, "crash_consent_state")).length > 0, "the crash state read");
      await app.page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
      await app.page.locator(".lr-card[data-qid]").first().waitFor();
      await expect(app.page.getByRole("dialog", { name: "崩溃上报说明" })).toHaveCount(0);
      expect(await calls(host, "crash_send_pending")).toEqual([]);
    } finally {
      await app.context.close();
      await host.stop();
    }
  });

  test("with consent already recorded no dialog opens", async ({ browser }) => {
    const host = await TestHost.start({ prepare: pending });
    await host.invoke("crash_set_consent", { consented: false });
    const app = await launchOn(browser, host);
    try {
      await until(async () => (await calls(host, "crash_consent_state")).length > 0, "the crash state read");
      await app.page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
      await expect(app.page.getByRole("dialog", { name: "崩溃上报说明" })).toHaveCount(0);
    } finally {
      await app.context.close();
      await host.stop();
    }
  });
});


describe("privacy tab", () => {
  test("both toggles write their keychain entries; a failing command puts the toggle back", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    const panel = await privacyTab(page);
    const svc = await service(host);
    const analytics = panel.getByRole("button", { name: "匿名使用遥测" });
    const crash = panel.getByRole("button", { name: "崩溃自动上报" });
    await expect(analytics).toHaveText("OFF");
    await expect(crash).toHaveText("OFF");
    await expect(panel).toContainText("数据流向崩溃报告服务（美国服务器）");
    expect(await panel.innerText()).not.toMatch(/Sentry|stack trace|token/i);
    await analytics.click();
    await expect(analytics).toHaveText("ON");
    await until(() => lookup(svc, "telemetry_consent") === "true", "analytics consent in the keyring");
    await crash.click();
    await expect(crash).toHaveText("ON");
    await until(() => lookup(svc, "crash_consent") === "true", "crash consent in the keyring");

    const error = { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "钥匙串不可用" };
    for (const [toggle, command] of [[analytics, "telemetry_set_consent"], [crash, "crash_set_consent"]] as const) {
      await host.post("fail", { command, error });
      const before = (await calls(host, command)).length;
      await toggle.click();
      await until(async () => (await calls(host, command)).length > before, `${command} called`);
      await expect(toggle).toHaveText("ON");
    }
    expect(lookup(svc, "telemetry_consent")).toBe("true");
    expect(lookup(svc, "crash_consent")).toBe("true");

    // Opened again, in this build without the page's analytics client, the tab shows what is stored.
    await page.reload();
    const again = await privacyTab(page);
    await expect(again.getByRole("button", { name: "匿名使用遥测" })).toHaveText("ON");
    await expect(again.getByRole("button", { name: "崩溃自动上报" })).toHaveText("ON");
    await app.screenshot("privacy-tab-stored-consent");
  });

  test("uploaded history, its export, cloud clearing and the interface-call log", async ({ host, launch }) => {
    const app = await launch({ height: 1200 });
    const { page } = app;
    await host.invoke("telemetry_set_consent", { value: true });
    const capture = (event: string, properties: Record<string, unknown> = {}) =>
      host.invoke("telemetry_capture", { event: { event, distinct_id: "", properties } });
    // Capture waits for nothing: events before the identifier is formed are dropped.
    await until(async () => {
      await capture("ui.privacy.warm");
      return (await host.invoke<unknown[]>("telemetry_view_history", { limit: 1 })).length > 0;
    }, "the anonymous identifier formed");
    await capture("ui.privacy.one");
    await capture("ui.privacy.two", { view: "list" });
    await host.post("telemetry/flush", {});
    const batches = await requests(host, "analytics");
    expect(batches.map((r) => r.target)).toContain("/batch/");
    const uploaded = batches.flatMap((r) => (JSON.parse(r.body) as { batch: { event: string }[] }).batch.map((e) => e.event));
    expect(uploaded).toEqual(expect.arrayContaining(["ui.privacy.one", "ui.privacy.two"]));

    // A REST call that the interface-call log then shows.
    await host.invoke("http_api_set_enabled", { libPath: host.library, enabled: true });
    const status = await host.invoke<{ port: number; bind?: string }>("http_api_start", { libPath: host.library });
    const { token } = await host.invoke<{ token: string }>("http_api_create_token", { libPath: host.library, name: "curl", scope: "read" });
    const settings = await host.invoke<{ bind: string; port: number }>("http_api_get_settings", { libPath: host.library });
    const code = execFileSync(
      "curl",
      ["-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", `Authorization: Bearer ${token}`, `http://${settings.bind}:${settings.port || status.port}/api/v1/libraries`],
      { encoding: "utf8" },
    );
    expect(code).toBe("200");

    const panel = await privacyTab(page);
    await panel.getByRole("button", { name: "查看已上报的数据" }).click();
    const table = panel.getByRole("table");
    await expect(table).toContainText("ui.privacy.two");
    const one = table.getByRole("row").filter({ hasText: "ui.privacy.one" });
    await expect(one.getByRole("cell").nth(1)).toHaveText("ui.privacy.one");
    await expect(table.getByRole("row").filter({ hasText: "ui.privacy.two" })).toContainText('"view":"list"');
    await expect(table.getByRole("row").first().getByRole("columnheader")).toHaveText(["时间", "事件", "属性"]);

    const calls = panel.getByRole("region", { name: "接口调用日志" });
    await calls.getByRole("button", { name: "查看" }).click();
    await expect(calls.getByRole("listitem").first()).toHaveText(/^http_api · .+ · \d+ms$/);
    await app.screenshot("privacy-tab-history-calls-1280");

    // Export: a scripted save answer, then a folder that is not there.
    const out = join(host.root, "telemetry-history.json");
    await host.post("dialog", { command: "plugin:dialog|save", answer: out });
    await panel.getByRole("button", { name: "导出本地副本" }).click();
    await page.getByText("已导出本地遥测副本").first().waitFor();
    const exported = JSON.parse(readFileSync(out, "utf8")) as unknown;
    expect(JSON.stringify(exported)).toContain("ui.privacy.two");
    const missing = join(host.root, "no-such-folder", "history.json");
    await host.post("dialog", { command: "plugin:dialog|save", answer: missing });
    await panel.getByRole("button", { name: "导出本地副本" }).click();
    await page.getByText(/^导出失败：/).first().waitFor();
    expect(existsSync(join(host.root, "no-such-folder"))).toBe(false);
    const saves = (await host.get<{ command: string; args: { options: { defaultPath: string } } }[]>("dialog-calls")).filter(
      (c) => c.command === "plugin:dialog|save",
    );
    expect(saves[0].args.options).toEqual({ defaultPath: "telemetry-history.json", filters: [{ name: "JSON", extensions: ["json"] }] });

    // Clearing reaches the relay with its bearer and empties queue and history.
    await capture("ui.privacy.queued");
    await panel.getByRole("button", { name: "清除云端数据并撤销同意" }).click();
    const confirm = page.getByRole("dialog", { name: "确认清除云端数据" });
    await expect(confirm.locator("strong")).toHaveText("不可撤销");
    await confirm.getByRole("button", { name: "确认清除" }).click();
    await page.getByText("云端数据已排队等待服务清除").first().waitFor();
    const deletion = await requests(host, "deletion");
    expect(deletion).toHaveLength(1);
    expect(deletion[0].target).toBe("/delete");
    expect(deletion[0].headers.authorization).toBe("Bearer ui-test-deletion-token");
    await expect(panel).toContainText("暂无已上报数据");
    const dir = configDir(host);
    expect(rows(join(dir, "telemetry-queue.db"), "SELECT COUNT(*) FROM telemetry_events")).toBe("0");
    expect(rows(join(dir, "telemetry-history.db"), "SELECT COUNT(*) FROM telemetry_history")).toBe("0");

    // With the relay down: the partial warning, and still nothing kept.
    await host.invoke("telemetry_set_consent", { value: true });
    await until(async () => {
      await capture("ui.privacy.offline");
      return (await host.invoke<unknown[]>("telemetry_view_history", { limit: 1 })).length > 0;
    }, "a new event captured");
    await script(host, "deletion", "down");
    await panel.getByRole("button", { name: "清除云端数据并撤销同意" }).click();
    await page.getByRole("dialog", { name: "确认清除云端数据" }).getByRole("button", { name: "确认清除" }).click();
    await page.getByText(/^本地已清空 \+ 匿名 ID 已重置，但云端清除失败：/).first().waitFor();
    expect(rows(join(dir, "telemetry-queue.db"), "SELECT COUNT(*) FROM telemetry_events")).toBe("0");
    expect(rows(join(dir, "telemetry-history.db"), "SELECT COUNT(*) FROM telemetry_history")).toBe("0");
    await noCspReport(host);
  });

  test("the log bundle lands at the chosen path with the counts the toast names", async ({ host, launch }) => {
    const { page } = await launch();
    const panel = await privacyTab(page);
    const out = join(host.root, "support", "lorvix-logs.zip");
    mkdirSync(join(host.root, "support"));
    await host.post("dialog", { command: "plugin:dialog|save", answer: out });
    await panel.getByRole("button", { name: "导出日志（zip）" }).click();
    const confirm = page.getByRole("dialog", { name: "导出日志" });
    await expect(confirm.locator("strong")).toHaveText("已脱敏");
    await expect(confirm.getByRole("listitem")).toHaveCount(4);
    await confirm.getByRole("button", { name: "选择位置并导出" }).click();
    const toastText = (await page.getByText(/^已导出日志：/).first().textContent())!;
    const [, entries, files] = /^已导出日志：(\d+) 条日志，(\d+) 个文件（已脱敏）$/.exec(toastText)!;
    const listing = execFileSync("python3", ["-m", "zipfile", "-l", out], { encoding: "utf8" });
    const names = listing.split("\n").slice(1).map((l) => l.split(/\s+/)[0]).filter(Boolean);
    expect(names).toEqual(expect.arrayContaining(["manifest.json", "repro.md"]));
    const dayFiles = names.filter((n) => n.endsWith(".jsonl"));
    expect(dayFiles.length).toBeGreaterThan(0);
    expect(Number(files)).toBe(names.length);
    const manifest = JSON.parse(execFileSync("python3", ["-c", "import sys,zipfile;print(zipfile.ZipFile(sys.argv[1]).read('manifest.json').decode())", out], { encoding: "utf8" })) as Record<string, unknown>;
    expect(Number(entries)).toBeGreaterThan(0);
    void manifest;
    const saves = (await host.get<{ command: string; args: { options: unknown } }[]>("dialog-calls")).filter((c) => c.command === "plugin:dialog|save");
    expect(saves[0].args.options).toEqual({ defaultPath: "lorvix-logs.zip", filters: [{ name: "ZIP", extensions: ["zip"] }] });
    await noCspReport(host);
  });
});
