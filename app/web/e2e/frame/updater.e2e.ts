// Updates from the help menu: the real updater against the fake update
// service of the UI test host, with an artefact made and signed here by the
// real minisign, installed into the host's temporary prefix.
import { beforeAll, describe } from "vitest";
import type { Page } from "playwright-core";
import { expect, test, until, type Call } from "../harness/fixture";
import type { TestHost } from "../harness/host";
import { NEW_PROGRAM, heldAt, signedUpdate, startUpdates, updaterState, type Signed } from "../harness/update";

let signed: Signed;

beforeAll(() => {
  signed = signedUpdate();
});

const start = (host: TestHost, extra: Record<string, unknown> = {}) => startUpdates(host, signed, extra);
const state = updaterState;

function menu(page: Page) {
  return page.getByRole("menu");
}

async function openMenu(page: Page) {
  if (await menu(page).isVisible()) return;
  await page.getByRole("button", { name: /^帮助/ }).click();
  await menu(page).waitFor();
}

describe("updates from the help menu", () => {
  test("checks, shows the percentage, installs after the sign-in is prepared and relaunches", async ({ host, launch }) => {
    await start(host, { hold: ["check", "progress", "install"] });
    const app = await launch();
    const { page } = app;
    await openMenu(page);
    await heldAt(host, "check");
    await expect(menu(page).getByRole("menuitem", { name: /检查更新\s*检查中…/ })).toBeVisible();

    await host.post("updater/release", { point: "check" });
    await heldAt(host, "progress");
    const progress = menu(page).getByRole("status");
    await expect(progress).toContainText("下载中 v9.0.0…");
    await until(async () => /\d+%/.test(await progress.innerText()), "a percentage");
    const pct = Number(/(\d+)%/.exec(await progress.innerText())![1]);
    expect(pct).toBeGreaterThan(0);
    expect(pct).toBeLessThan(100);
    await expect(progress.getByRole("progressbar")).toHaveAttribute("aria-valuenow", String(pct));
    // A click while downloading does nothing.
    await progress.click();
    await openMenu(page);
    expect((await host.get<Call[]>("calls")).filter((c) => c.command === "plugin:updater|check")).toHaveLength(1);
    await app.screenshot("updater-menu-downloading");

    await host.post("updater/release", { point: "progress" });
    const restart = menu(page).getByRole("menuitem", { name: /重启更新\s*v9\.0\.0/ });
    await restart.waitFor();
    await expect(page.getByRole("button", { name: "帮助 · 重启更新" })).toBeVisible();
    const notes = await until(
      async () => (await host.get<{ options: { title: string; body: string } }[]>("notifications")).filter((n) => n.options.title === "发现新版本"),
      "the update notification",
    );
    expect(notes.map((n) => n.options.body)).toEqual(["Lorvix 9.0.0 已下载，点击“安装更新”即可继续"]);

    await restart.click();
    await heldAt(host, "install");
    await openMenu(page);
    await expect(menu(page).getByRole("menuitem", { name: "正在安装 v9.0.0…" })).toBeDisabled();
    expect((await state(host)).program).not.toBe(NEW_PROGRAM);
    await host.post("updater/release", { point: "install" });
    await menu(page).getByRole("menuitem", { name: /重启更新\s*v9\.0\.0/ }).waitFor();
    expect((await state(host)).program).toBe(NEW_PROGRAM);
    await app.screenshot("updater-menu-ready");

    const names = (await host.get<Call[]>("calls")).map((c) => c.command);
    const prepared = names.indexOf("auth_prepare_for_update");
    expect(prepared).toBeGreaterThan(-1);
    expect(prepared).toBeLessThan(names.indexOf("plugin:updater|install"));

    await menu(page).getByRole("menuitem", { name: /重启更新/ }).click();
    await until(async () => (await state(host)).restarts === 1, "the relaunch");
    expect(names.filter((n) => n === "plugin:updater|install")).toHaveLength(1);
  });

  test("a failed install is retried from the menu", async ({ host, launch }) => {
    await start(host, { failInstalls: 1 });
    const { page } = await launch();
    await openMenu(page);
    await menu(page).getByRole("menuitem", { name: /重启更新/ }).click();
    await expect(page.getByRole("button", { name: "帮助 · 安装失败，点击重试" })).toBeVisible();
    expect((await state(host)).program).not.toBe(NEW_PROGRAM);
    await openMenu(page);
    await menu(page).getByRole("menuitem", { name: "安装失败，点击重试" }).click();
    await openMenu(page);
    await menu(page).getByRole("menuitem", { name: /重启更新/ }).waitFor();
    expect((await state(host)).program).toBe(NEW_PROGRAM);
    const installs = (await host.get<Call[]>("calls")).filter((c) => c.command === "plugin:updater|install");
    expect(installs).toHaveLength(2);
  });

  const endings = [
    { name: "a tampered artefact ends at 下载失败, its file gone", extra: { artefactFault: "altered" }, status: "下载失败" },
    { name: "the same version is 已是最新", extra: { version: "0.1.0" }, status: "已是最新" },
  ];
  for (const c of endings) {
    test(c.name, async ({ host, launch }) => {
      await start(host, c.extra);
      const { page } = await launch();
      await openMenu(page);
      await menu(page).getByRole("menuitem", { name: new RegExp(`检查更新\\s*${c.status}`) }).waitFor();
      await expect(page.getByRole("button", { name: "帮助" })).toBeVisible();
      const s = await state(host);
      expect(s.cache).toEqual([]);
      expect(s.program).not.toBe(NEW_PROGRAM);
      const notes = await host.get<{ options: { title: string } }[]>("notifications");
      expect(notes.map((n) => n.options.title)).not.toContain("发现新版本");
    });
  }

  test("a build without an update service says it does not update itself, in the menu and the about tab", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    await openMenu(page);
    const entry = menu(page).getByRole("menuitem", { name: /^检查更新/ });
    await expect(entry).toHaveText("检查更新此版本不会自动更新");
    // Asked again, it answers the same, not nothing.
    await entry.click();
    await openMenu(page);
    await expect(entry).toHaveText("检查更新此版本不会自动更新");
    await app.screenshot("updater-menu-unsupported");
    expect((await host.get<Call[]>("calls")).filter((c) => c.command === "plugin:updater|check")).toHaveLength(2);
    await menu(page).getByRole("menuitem", { name: "偏好设置" }).click();
    const dialog = page.getByRole("dialog", { name: "设置" });
    await dialog.getByRole("tab", { name: "关于" }).click();
    await expect(dialog.locator("[data-lr-update]")).toHaveText("此版本不会自动更新");
    // The row beside the button says the same, and promises nothing.
    await expect(dialog.locator("[data-lr-update-hint]")).toHaveText(
      "这个版本没有更新服务：启动时不检查，也不会下载新版本；新版本需要你自己下载安装。",
    );
    await app.screenshot("settings-about-unsupported");
  });

  test("an update service that cannot be reached says so, and a retry asks again", async ({ host, launch }) => {
    await start(host, { unreachable: true });
    const app = await launch();
    const { page } = app;
    await openMenu(page);
    const entry = menu(page).getByRole("menuitem", { name: /^检查更新/ });
    await expect(entry).toHaveText("检查更新检查失败：无法连接更新服务，请检查网络");
    await app.screenshot("updater-menu-unreachable");
    await entry.click();
    await until(async () => (await host.get<Call[]>("calls")).filter((c) => c.command === "plugin:updater|check").length === 2, "the second check");
    expect((await state(host)).program).not.toBe(NEW_PROGRAM);
  });
});
