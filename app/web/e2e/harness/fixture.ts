// The shared fixture of the browser tests: one headless chromium per worker,
// one UI test host per test, and `launch` to open the interface in a fresh
// browser context at a given width with given local-storage values.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { test as base } from "vitest";
import { bridgeInitScript } from "./bridge-init";
import { BUDGET } from "./budgets";
import "./matchers";
import { REPO, TestHost } from "./host";

export const ARTIFACTS = process.env.LORVIX_E2E_ARTIFACTS ?? join(REPO, "build/e2e-artifacts");

function chromiumPath(): string {
  return process.env.LORVIX_CHROMIUM ?? execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

export interface LaunchOptions {
  width?: number;
  height?: number;
  // Local-storage values (JSON texts) present before the first load.
  storage?: Record<string, string>;
  // Whether the sample library copy is scanned and stored as the last opened one.
  library?: boolean;
  locale?: string;
  // Whether the analytics question counts as asked before the first load, so
  // that the first-start bar stays away; true unless a test asks for the bar.
  consentAnswered?: boolean;
  // The browser's own, of Linux, unless a test stands for another system.
  userAgent?: string;
}

export interface App {
  page: Page;
  context: BrowserContext;
  console: { type: string; text: string }[];
  errors: Error[];
  // A screenshot under the artifacts folder; its path.
  screenshot(name: string): Promise<string>;
}

// Set by the shifted-clock run: this process reads the shifted time, the
// browser does not.
const pageClock = process.env.LORVIX_E2E_PAGE_CLOCK === "1";

function realClockEnv(): Record<string, string> {
  const env: Record<string, string> = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (v !== undefined && k !== "LD_PRELOAD" && !k.startsWith("FAKETIME")) env[k] = v;
  }
  return env;
}

// The interface in a fresh context of `browser` against `host` (for tests
// that start a host of their own).
export async function launch(browser: Browser, host: TestHost, options: LaunchOptions = {}): Promise<App> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 1280, height: options.height ?? 820 },
    locale: options.locale ?? "zh-CN",
    ...(options.userAgent ? { userAgent: options.userAgent } : {}),
  });
  await context.addCookies([{ name: "lorvix-test-token", value: host.token, url: host.origin }]);
  await context.addInitScript(bridgeInitScript());
  const storage = { ...options.storage };
  // The marker the first question leaves behind, as if an earlier start had asked.
  if (options.consentAnswered !== false) {
    const config = join(host.root, "config", "app.lorvix.local");
    const marker = join(config, "telemetry-onboarding-shown.v1");
    mkdirSync(config, { recursive: true });
    if (!existsSync(marker)) writeFileSync(marker, `${Math.floor(Date.now() / 1000)}\n`);
  }
  if (options.library !== false) {
    await host.scanLibrary();
    storage["lr-libpath-history"] ??= JSON.stringify([host.library]);
  }
  // Seeded once per context, so that reloads see what the page itself stored.
  await context.addInitScript((values: Record<string, string>) => {
    if (localStorage.getItem("__e2e_seeded")) return;
    for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
    localStorage.setItem("__e2e_seeded", "1");
  }, storage);
  // On a shifted clock the browser itself runs on the real one (it spins
  // under the preloaded clock); its pages read the shifted time instead.
  if (pageClock) await context.clock.install({ time: Date.now() });
  const page = await context.newPage();
  const app: App = {
    page,
    context,
    console: [],
    errors: [],
    async screenshot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      const path = join(ARTIFACTS, `${name}.png`);
      // Finite animations jump to their end, so that sheets are shown in place.
      await page.screenshot({ path, animations: "disabled" });
      return path;
    },
  };
  page.on("console", (m) => app.console.push({ type: m.type(), text: m.text() }));
  page.on("pageerror", (e) => app.errors.push(e));
  await page.goto(host.origin + "/");
  return app;
}

export const test = base.extend<{
  $test: { host: TestHost; launch: (options?: LaunchOptions) => Promise<App> };
  $worker: { browser: Browser };
}>({
  browser: [
    // eslint-disable-next-line no-empty-pattern
    async ({}, use) => {
      const browser = await chromium.launch({
        executablePath: chromiumPath(),
        ...(pageClock ? { env: realClockEnv() } : {}),
        headless: true,
        args: [
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
        ],
      });
      await use(browser);
      await browser.close();
    },
    { scope: "worker" },
  ],
  // eslint-disable-next-line no-empty-pattern
  host: async ({}, use) => {
    const host = await TestHost.start();
    await use(host);
    await host.stop();
  },
  launch: async ({ browser, host }, use) => {
    const contexts: BrowserContext[] = [];
    await use(async (options) => {
      const app = await launch(browser, host, options);
      contexts.push(app.context);
      return app;
    });
    for (const c of contexts) await c.close();
  },
});

export { expect } from "vitest";

// Polls `probe` until it returns a truthy value, for the page's budget
// unless the call names the budget of the work it waits for.
export async function until<T>(probe: () => Promise<T> | T, what: string, timeout = BUDGET.page): Promise<NonNullable<T>> {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await probe();
    if (v) return v as NonNullable<T>;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
}
