// The account screens against the real backend and the account fakes in the
// test host: sign-in through the identity fake and the deep-link route, the
// keychain entries read back with secret-tool, WeChat binding and the
// authorisation QR decoded with zbarimg, e-mail reminders through the
// Resend fake, the contributions list and the pushed question types.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { describe } from "vitest";
import { secretLookup } from "../ai/fakes";
import { ARTIFACTS, expect, launch as launchApp, test, until } from "../harness/fixture";
import { TestHost } from "../harness/host";
import { openSettings } from "../settings/open";

interface AccountState {
  categories: string[];
  contributions: { id: string; questionHash: string; revokedAt: string | null }[];
  mails: { from: string; to: string[]; subject: string; html: string }[];
  requests: { service: string; method: string; target: string }[];
}

const USER = { sub: "teacher-1", email: "wang@school.cn", name: "王老师" };
const TOKEN_SERVICE = async (host: TestHost) => (await host.get<{ tokenService: string }>("ai/services")).tokenService;
const state = (host: TestHost) => host.get<AccountState>("account/state");
const calls = async (host: TestHost, command: string) =>
  (await host.get<{ command: string }[]>("calls")).filter((c) => c.command === command);
const toast = (page: Page, text: string | RegExp) => page.locator(".lr-toast").filter({ hasText: text });

async function start(host: TestHost, extra: Record<string, unknown> = {}): Promise<string> {
  const r = await fetch(`${host.origin}/__lorvix/test/account/start`, {
    method: "POST",
    headers: { "Lorvix-Test-Token": host.token },
    body: JSON.stringify({ user: USER, picture: true, ...extra }),
  });
  if (!r.ok) throw new Error(await r.text());
  return ((await r.json()) as { emailService: string }).emailService;
}

async function accountTab(page: Page): Promise<Locator> {
  const dialog = await openSettings(page);
  await dialog.getByRole("tab", { name: "账户", exact: true }).click();
  return dialog;
}

// The sign-in URL the backend handed to the opener, approved by the fake.
async function approveSignIn(host: TestHost, before: number): Promise<string> {
  const url = await until(async () => (await host.get<string[]>("opened")).slice(before).find((u) => u.includes("/oidc/auth")), "the sign-in address");
  await host.post("account/approve", { url });
  return url;
}

async function signIn(page: Page, host: TestHost, dialog: Locator): Promise<string> {
  const before = (await host.get<string[]>("opened")).length;
  await dialog.getByRole("button", { name: "登录 Lorvix" }).click();
  await expect(dialog.getByRole("button", { name: "等待浏览器完成登录…" })).toBeDisabled();
  const url = await approveSignIn(host, before);
  await expect(toast(page, "登录成功")).toBeVisible();
  await expect(dialog.locator('[data-lr-account="signed-in"]')).toContainText(USER.name);
  return url;
}

describe("account session", () => {
  test("sign-in end to end, the keychain entries and sign-out", async ({ launch, host }) => {
    await start(host);
    const app = await launch();
    const dialog = await accountTab(app.page);
    await expect(dialog).toContainText("未登录 · 本地录题、管理、组卷、编译和导出照常可用。");
    await app.screenshot("account-signed-out");
    const signInUrl = await signIn(app.page, host, dialog);
    const card = dialog.locator('[data-lr-account="signed-in"]');
    await expect(card).toContainText(USER.email);
    const avatar = card.getByRole("img", { name: "头像" });
    await until(() => avatar.evaluate((i) => (i as HTMLImageElement).naturalWidth > 0), "the avatar drawn");
    await app.screenshot("account-signed-in");
    const service = await TOKEN_SERVICE(host);
    for (const account of ["access", "refresh", "id"]) expect(secretLookup(service, account), account).toBeTruthy();
    const avatarDir = join(host.root, "cache", "app.lorvix.local", "avatar");
    expect(existsSync(avatarDir)).toBe(true);

    const opened = (await host.get<string[]>("opened")).length;
    await dialog.getByRole("button", { name: "账户中心" }).click();
    await until(async () => (await host.get<string[]>("opened")).length > opened, "the account page opened");

    await dialog.getByRole("button", { name: "退出登录" }).click();
    await expect(toast(app.page, "已退出登录")).toBeVisible();
    await expect(dialog.getByRole("button", { name: "登录 Lorvix" })).toBeEnabled();
    for (const account of ["access", "refresh", "id"]) expect(secretLookup(service, account), account).toBeNull();
    expect(existsSync(avatarDir)).toBe(false);

    // The browser finishing the old sign-in once more: its result is not ours.
    const { next } = await host.events();
    await host.post("account/approve", { url: signInUrl });
    await until(async () => (await host.events(next)).events.some((e) => e.event === "auth://login-result"), "the late result");
    await expect(toast(app.page, /^登录失败/)).toHaveCount(0);
    await expect(dialog.locator('[data-lr-account="signed-out"]')).toBeVisible();
  });

  test("a refused sign-in, a late result after sign-out, and the 120 s time-out", async ({ launch, host }) => {
    await start(host);
    const app = await launch();
    const { page } = app;
    await page.clock.install();
    await page.reload();
    const dialog = await accountTab(page);

    await host.post("account/deny", {});
    let before = (await host.get<string[]>("opened")).length;
    await dialog.getByRole("button", { name: "登录 Lorvix" }).click();
    await approveSignIn(host, before);
    await expect(toast(page, /^登录失败：/)).toBeVisible();
    await expect(dialog.getByRole("button", { name: "登录 Lorvix" })).toBeEnabled();

    // Started, then the page leaves it: a result arriving now is not ours.
    before = (await host.get<string[]>("opened")).length;
    await dialog.getByRole("button", { name: "登录 Lorvix" }).click();
    await page.clock.runFor(120_000);
    await expect(toast(page, "登录超时，请重试")).toBeVisible();
    const { next } = await host.events();
    await approveSignIn(host, before);
    await until(async () => (await host.events(next)).events.some((e) => e.event === "auth://login-result"), "the late result");
    await expect(dialog.locator('[data-lr-account="signed-out"]')).toBeVisible();
    await expect(toast(page, "登录成功")).toHaveCount(0);

    // The wait has a cancel; the browser's later result is not ours either.
    before = (await host.get<string[]>("opened")).length;
    await dialog.getByRole("button", { name: "登录 Lorvix" }).click();
    await dialog.getByRole("group", { name: "等待登录" }).getByRole("button", { name: "取消登录" }).click();
    await expect(dialog.getByRole("button", { name: "登录 Lorvix" })).toBeEnabled();
    const late = await host.events();
    await approveSignIn(host, before);
    await until(async () => (await host.events(late.next)).events.some((e) => e.event === "auth://login-result"), "the result after cancel");
    await expect(dialog.locator('[data-lr-account="signed-out"]')).toBeVisible();
    await expect(toast(page, "登录成功")).toHaveCount(0);
  });

  test("a browser that did not open: said at once, the address to open by hand, and cancel", async ({ browser }) => {
    // The product's own opener runs a stand-in xdg-open that fails as one
    // without any browser does.
    const host = await TestHost.start({
      prepare: (root) => {
        mkdirSync(join(root, "bin"));
        writeFileSync(join(root, "bin", "xdg-open"), "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n", { mode: 0o755 });
      },
      env: (root) => ({ PATH: `${join(root, "bin")}:${process.env.PATH ?? "/usr/bin:/bin"}`, LORVIX_UI_TEST_SYSTEM_OPENER: "1" }),
    });
    try {
      await start(host);
      const app = await launchApp(browser, host);
      const dialog = await accountTab(app.page);
      const wait = dialog.getByRole("group", { name: "等待登录" });
      const address = wait.getByRole("textbox", { name: "登录地址" });

      await dialog.getByRole("button", { name: "登录 Lorvix" }).click();
      await expect(wait.getByRole("alert")).toHaveText("没能打开系统浏览器。请在浏览器中打开下面的地址完成登录：");
      await expect(wait).toContainText("打开系统浏览器失败：xdg-open 以退出码 3 结束");
      expect(await address.inputValue()).toContain("/oidc/auth?client_id=");
      await app.screenshot("account-browser-not-opened");
      await wait.getByRole("button", { name: "取消登录" }).click();
      await expect(wait).toHaveCount(0);
      await expect(dialog.getByRole("button", { name: "登录 Lorvix" })).toBeEnabled();

      // Opened by hand, the address completes the sign-in.
      await dialog.getByRole("button", { name: "登录 Lorvix" }).click();
      await host.post("account/approve", { url: await address.inputValue() });
      await expect(toast(app.page, "登录成功")).toBeVisible();
      await expect(dialog.locator('[data-lr-account="signed-in"]')).toContainText(USER.name);
      expect(await host.get<string[]>("opened")).toEqual([]);
    } finally {
      await host.stop();
    }
  });
});

describe("without a keyring", () => {
  test("the session that cannot be read says so in the interface's words, the keyring's behind 详情", async ({ browser }) => {
    // A session bus that is not there: the Secret Service answers in English.
    const host = await TestHost.start({ env: () => ({ DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/bus" }) });
    try {
      const app = await launchApp(browser, host);
      const failed = toast(app.page, /^读取登录状态失败：/);
      await expect(failed).toBeVisible();
      await expect(failed).toContainText("读取登录状态失败：无法读取系统钥匙串（钥匙串不可用或已锁定）");
      const detail = failed.locator(".lr-toast-detail");
      expect(await detail.evaluate((d) => (d as HTMLDetailsElement).open)).toBe(false);
      await detail.getByText("详情").click();
      await expect(detail.getByText(/Could not connect/)).toBeVisible();
      await app.screenshot("account-no-keyring");
    } finally {
      await host.stop();
    }
  });
});

// Signed in through the tab; with `clock`, the page runs on Playwright's clock.
async function signedIn(
  launch: (o?: object) => Promise<{ page: Page; screenshot(n: string): Promise<string> }>,
  host: TestHost,
  extra: Record<string, unknown> = {},
  clock = false,
) {
  const emailService = await start(host, extra);
  const app = await launch();
  if (clock) {
    await app.page.clock.install();
    await app.page.reload();
  }
  const dialog = await accountTab(app.page);
  await signIn(app.page, host, dialog);
  return { app, dialog, emailService };
}

async function notificationsTab(dialog: Locator): Promise<void> {
  await dialog.getByRole("tab", { name: "通知", exact: true }).click();
}

describe("WeChat notifications", () => {
  test("signed out: the notice with sign-in", async ({ launch, host }) => {
    await start(host);
    const app = await launch();
    const dialog = await openSettings(app.page);
    await notificationsTab(dialog);
    const wechat = dialog.getByRole("region", { name: "微信推送" });
    await expect(wechat).toContainText("请先登录后使用微信推送");
    await expect(wechat.getByRole("button", { name: "登录" })).toBeVisible();
  });

  test("binding by QR, categories, authorisation QR and unbinding", async ({ launch, host }) => {
    const { app, dialog } = await signedIn(launch, host);
    const { page } = app;
    await notificationsTab(dialog);
    const wechat = dialog.getByRole("region", { name: "微信推送" });
    await wechat.getByRole("button", { name: "关注公众号" }).click();
    const qr = wechat.getByRole("img", { name: "微信绑定二维码" });
    await expect(qr).toBeVisible();
    await expect(wechat).toContainText("等待扫码…");
    const scene = Number((await qr.getAttribute("src"))!.split("/").pop());
    await host.post("account/scan", { scene });
    await expect(toast(page, "绑定成功")).toBeVisible();
    await expect(wechat).toContainText("已绑定");

    const sync = wechat.getByRole("checkbox", { name: "云同步事件" });
    await sync.check();
    await until(async () => (await state(host)).categories.includes("sync_event"), "the category at the fake");
    await host.post("account/fail", { service: "cloud", path: "/wechat/bind/preferences", status: 500, body: "{}" });
    const release = wechat.getByRole("checkbox", { name: "新版本提醒" });
    // A plain click: the refused write puts the box back, and check() would
    // call that a click that did nothing when the reply comes back first.
    await release.click();
    await expect(toast(page, "更新偏好设置失败，请稍后重试")).toBeVisible();
    await expect(release).not.toBeChecked();
    expect((await state(host)).categories).toEqual(["sync_event"]);
    await app.screenshot("wechat-bound");

    await wechat.getByRole("button", { name: "一键微信授权" }).click();
    const authDialog = page.getByRole("dialog", { name: "用微信扫码授权" });
    const image = authDialog.getByRole("img", { name: "微信授权二维码" });
    await expect(image).toBeVisible();
    await app.screenshot("wechat-authorize");
    const src = (await image.getAttribute("src"))!;
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = join(ARTIFACTS, "wechat-authorize-qr.png");
    writeFileSync(file, Buffer.from(src.replace(/^data:image\/png;base64,/, ""), "base64"));
    const decoded = execFileSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8" }).trim();
    expect(decoded).toBe(`https://mp.weixin.test/subscribe?account=${USER.sub}`);
    await authDialog.getByRole("button", { name: "关闭" }).click();

    await wechat.getByRole("button", { name: "取消绑定" }).click();
    await page.getByRole("dialog", { name: "确认取消绑定？" }).getByRole("button", { name: "确认取消绑定" }).click();
    await expect(toast(page, "已取消绑定")).toBeVisible();
    await expect(wechat.getByRole("button", { name: "关注公众号" })).toBeVisible();
  });

  test("an unscanned QR expires after 120 s", async ({ launch, host }) => {
    const { app, dialog } = await signedIn(launch, host, {}, true);
    await notificationsTab(dialog);
    const wechat = dialog.getByRole("region", { name: "微信推送" });
    await wechat.getByRole("button", { name: "关注公众号" }).click();
    await expect(wechat.getByRole("img", { name: "微信绑定二维码" })).toBeVisible();
    await app.page.clock.runFor(122_000);
    await expect(wechat).toContainText("二维码已过期，请重新生成");
    await expect(wechat.getByRole("img", { name: "微信绑定二维码" })).toHaveCount(0);

    // An image that does not load counts as expired at once.
    const broken = JSON.stringify({ qrcode_url: `${host.origin}/__lorvix/test/account/qr/0`, scene_id: 0, expires_in: 120 });
    await host.post("account/fail", { service: "cloud", path: "/wechat/bind/qrcode", status: 200, body: broken });
    await wechat.getByRole("button", { name: "关注公众号" }).click();
    await expect(wechat.getByRole("button", { name: "关注公众号" })).toBeVisible();
    await expect(wechat.getByRole("img", { name: "微信绑定二维码" })).toHaveCount(0);
    await expect(wechat).toContainText("二维码已过期，请重新生成");
  });

  test("polling stops when the panel closes", async ({ launch, host }) => {
    const { app, dialog } = await signedIn(launch, host, {}, true);
    const { page } = app;
    await notificationsTab(dialog);
    const wechat = dialog.getByRole("region", { name: "微信推送" });
    await wechat.getByRole("button", { name: "关注公众号" }).click();
    await expect(wechat.getByRole("img", { name: "微信绑定二维码" })).toBeVisible();
    await page.clock.runFor(4_100);
    await until(async () => (await calls(host, "wechat_bind_status")).length >= 3, "two polls");
    await dialog.getByRole("button", { name: "关闭", exact: true }).last().click();
    await expect(dialog).toHaveCount(0);
    const polled = (await calls(host, "wechat_bind_status")).length;
    await page.clock.runFor(20_000);
    // Drain what the page might still send, then compare.
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => ok(null))));
    expect((await calls(host, "wechat_bind_status")).length).toBe(polled);
  });
});

describe("e-mail reminders", () => {
  test("key and sender in the keychain, the test mail, refusals and a 422", async ({ launch, host }) => {
    const { app, dialog, emailService } = await signedIn(launch, host, { resendKey: "re_test_key" });
    const { page } = app;
    await notificationsTab(dialog);
    const email = dialog.getByRole("region", { name: "邮件提醒（Resend）" });
    await expect(email.locator('[data-lr-email="status"]')).toContainText("API key：未配置");
    await expect(email.getByRole("button", { name: "发送测试邮件" })).toBeDisabled();

    await email.getByLabel("API key").fill("sk_wrong");
    await email.locator('[data-lr-email="save-key"]').click();
    await expect(toast(page, "API key 须以 re_ 开头且不含空格")).toBeVisible();
    expect(secretLookup(emailService, "resend-api-key")).toBeNull();
    expect(await calls(host, "email_set_api_key")).toHaveLength(0);

    await email.getByLabel("API key").fill("  re_test_key ");
    await email.locator('[data-lr-email="save-key"]').click();
    await expect(toast(page, "API key 已保存")).toBeVisible();
    expect(secretLookup(emailService, "resend-api-key")).toBe("re_test_key");
    await email.getByLabel("发件人邮箱：").fill("reminder@school.cn");
    await email.locator('[data-lr-email="save-from"]').click();
    await expect(toast(page, "发件人邮箱已保存")).toBeVisible();
    expect(secretLookup(emailService, "resend-from-email")).toBe("reminder@school.cn");
    await expect(email.locator('[data-lr-email="status"]')).toContainText("API key：已配置 · 发件人邮箱：已配置");

    const send = email.getByRole("button", { name: "发送测试邮件" });
    await email.getByLabel("测试收件邮箱").fill("wang@school");
    await send.click();
    await expect(toast(page, "请输入有效的邮箱地址")).toBeVisible();
    expect(await calls(host, "email_send_test")).toHaveLength(0);
    await email.getByLabel("测试收件邮箱").fill("wang@school.cn");
    await send.click();
    await expect(toast(page, "测试邮件已发送，请查收")).toBeVisible();
    const mails = (await state(host)).mails;
    expect(mails).toEqual([
      {
        from: "reminder@school.cn",
        to: ["wang@school.cn"],
        subject: "[Lorvix] 测试邮件",
        html: "<!DOCTYPE html><html><body><p>这是一封测试邮件，您的 Resend 配置已正常工作。</p></body></html>",
      },
    ]);
    expect((await state(host)).requests.filter((r) => r.service === "resend")).toHaveLength(1);
    await app.screenshot("email-section");

    const long = "x".repeat(200);
    await host.post("account/fail", { service: "resend", path: "/emails", status: 422, body: JSON.stringify({ statusCode: 422, name: "validation_error", message: long }) });
    await send.click();
    const failure = toast(page, /^测试邮件发送失败: /);
    await expect(failure).toBeVisible();
    const text = (await failure.locator(".lr-toast-text").textContent())!;
    expect(text.endsWith("…")).toBe(true);
    expect(Array.from(text.slice("测试邮件发送失败: ".length)).length).toBe(121);
  });
});

describe("contributions", () => {
  test("the fake's list, revoke one, revoke all; a failed list shows none", async ({ launch, host }) => {
    const { app, dialog } = await signedIn(launch, host);
    const { page } = app;
    for (const body of ["题一", "题二", "题三"]) await host.invoke("contribution_create", { content: { body } });
    const hashes = (await state(host)).contributions.map((c) => c.questionHash.slice(0, 12));
    await dialog.getByRole("tab", { name: "隐私", exact: true }).click();
    const section = dialog.getByRole("region", { name: "我贡献的题" });
    await expect(section).toContainText("我贡献的题（共 3 题）");
    for (const h of hashes) await expect(section).toContainText(h);
    await app.screenshot("contributions");
    const first = (await state(host)).contributions[0];
    await section.locator(`[data-lr-contribution="${first.id}"]`).getByRole("button", { name: "撤销" }).click();
    await expect(toast(page, "已撤销")).toBeVisible();
    await expect(section).toContainText("我贡献的题（共 2 题）");
    await expect(section.locator(`[data-lr-contribution="${first.id}"]`)).toContainText(/撤销中\(剩余\d+h\)/);
    expect((await state(host)).contributions.find((c) => c.id === first.id)?.revokedAt).toBeTruthy();
    await section.getByRole("button", { name: "全部撤销" }).click();
    await page.getByRole("dialog", { name: "确认撤销全部贡献" }).getByRole("button", { name: "确认撤销" }).click();
    await expect(toast(page, "已全部撤销")).toBeVisible();
    expect((await state(host)).contributions.every((c) => c.revokedAt)).toBe(true);
    await expect(section).toContainText("我贡献的题（共 0 题）");

    await host.post("account/fail", { service: "cloud", path: "/contributions", status: 500, body: "{}" });
    await dialog.getByRole("tab", { name: "账户", exact: true }).click();
    await dialog.getByRole("tab", { name: "隐私", exact: true }).click();
    await expect(section).toContainText("暂无贡献的题");
  });
});

describe("pushed desktop configuration", () => {
  test("a question type of the web origin reaches the type selector and outlives a failed fetch", async ({ launch, host }) => {
    await start(host);
    await host.post("account/config", { body: JSON.stringify({ data: { questionTypes: [{ name: "探究题" }], presetSubjects: [] } }) });
    const app = await launch();
    const select = app.page.getByRole("combobox", { name: "题型" });
    await until(async () => (await select.locator("option", { hasText: "探究题" }).count()) > 0, "the pushed type");
    await host.post("account/fail", { service: "web", path: "/api/desktop-config", status: 502, body: "", times: 5 });
    const before = (await state(host)).requests.filter((r) => r.service === "web").length;
    await app.page.reload();
    await until(async () => (await state(host)).requests.filter((r) => r.service === "web").length > before, "the failed fetch");
    await until(async () => (await select.locator("option", { hasText: "探究题" }).count()) > 0, "the kept type");
  });
});
