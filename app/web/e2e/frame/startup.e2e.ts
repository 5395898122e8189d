// Start-up in desktop mode: the stored library opens through a real scan and
// its authenticated result event, under the real policy with no violation.
import { describe } from "vitest";
import { expect, test, until, type Call } from "../harness/fixture";

describe("start-up", () => {
  test("boots in desktop mode, opens the stored library and reports no CSP violation", async ({ host, launch }) => {
    const app = await launch();
    const { page } = app;
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();

    const calls = await host.get<Call[]>("calls");
    const names = calls.map((c) => c.command);
    expect(names[0]).toBe("scan_library"); // the fixture's own scan, before the page
    const page_calls = names.slice(1);
    expect(page_calls).toContain("telemetry_record_app_start");
    expect(page_calls.filter((n) => n === "event_nonce")).toHaveLength(1);
    expect(calls.filter((c) => c.command === "scan_library").map((c) => c.args)).toEqual([
      { path: host.library },
      { path: host.library },
    ]);
    expect(calls.find((c) => c.command === "window_sync_theme")?.args).toEqual({ dark: false });
    // No analytics key in this build: nothing is ever captured.
    expect(names).not.toContain("telemetry_capture");

    // The scan's result came as a real backend event with the session nonce.
    const nonce = await host.invoke<string>("event_nonce");
    const { events } = await host.events(0);
    const results = events.filter((e) => e.event === "library://scan-result");
    expect(results).toHaveLength(2);
    expect(results[1].payload).toMatchObject({ status: "success", __nonce: nonce, report: { count: expect.any(Number) } });

    expect(await page.evaluate(() => localStorage.getItem("lr-libpath-history"))).toBe(JSON.stringify([host.library]));
    const root = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      theme: document.documentElement.dataset.theme,
      dark: document.documentElement.classList.contains("dark"),
    }));
    expect(root).toEqual({ lang: "zh-CN", theme: "light", dark: false });
    await expect(page.getByRole("navigation").getByRole("button")).toHaveCount(8);

    // Nothing the policy blocked; and the report channel itself works.
    await page.waitForTimeout(300);
    expect(await host.get("csp-reports")).toEqual([]);
    expect(app.errors).toEqual([]);
    await page.addScriptTag({ content: "window.__inline = 1" }).catch(() => {});
    const reports = await until(async () => {
      const r = await host.get<unknown[]>("csp-reports");
      return r.length ? r : null;
    }, "the inline script's report");
    expect(JSON.stringify(reports)).toContain("script-src");
  });

  test("without a stored library the start screen stays", async ({ host, launch }) => {
    const { page } = await launch({ library: false });
    await page.getByRole("heading", { name: "Lorvix" }).waitFor();
    await expect(page.getByRole("main", { name: "Lorvix 工作区" })).toHaveCount(0);
    expect((await host.get<Call[]>("calls")).map((c) => c.command)).not.toContain("scan_library");
  });
});
