// Assertions on locators that wait for the page, the way the interface
// settles: each polls until it holds or its time runs out. The time is the
// page's budget unless the call names another ({ timeout: BUDGET.texCompile }
// after starting a compile).
import type { Locator } from "playwright-core";
import { expect } from "vitest";
import { BUDGET } from "./budgets";

export interface Within {
  timeout?: number;
}

async function poll(check: () => Promise<{ pass: boolean; actual: unknown }>, timeout = BUDGET.page) {
  const end = Date.now() + timeout;
  let last = await check();
  while (!last.pass && Date.now() < end) {
    await new Promise((ok) => setTimeout(ok, 50));
    last = await check();
  }
  return last;
}

const matchesText = (actual: string, expected: string | RegExp, whole: boolean) =>
  typeof expected === "string" ? (whole ? actual === expected : actual.includes(expected)) : expected.test(actual);

// Read without waiting: an element counted a moment ago may be gone (a toast
// that timed out), and textContent would wait for it past the budget.
const text = async (l: Locator) => ((await l.allTextContents())[0] ?? "").trim();

function result(name: string, pass: boolean, expected: unknown, actual: unknown) {
  return {
    pass,
    message: () => `${name}: expected ${JSON.stringify(String(expected))}, found ${JSON.stringify(actual)}`,
  };
}

expect.extend({
  async toHaveCount(l: Locator, n: number, within: Within = {}) {
    const r = await poll(async () => {
      const c = await l.count();
      return { pass: c === n, actual: c };
    }, within.timeout);
    return result("toHaveCount", r.pass, n, r.actual);
  },
  async toBeVisible(l: Locator, within: Within = {}) {
    const r = await poll(async () => {
      const v = (await l.count()) > 0 && (await l.first().isVisible());
      return { pass: v, actual: v };
    }, within.timeout);
    return result("toBeVisible", r.pass, true, r.actual);
  },
  async toContainText(l: Locator, expected: string | RegExp, within: Within = {}) {
    const r = await poll(async () => {
      const t = await text(l);
      return { pass: matchesText(t, expected, false), actual: t };
    }, within.timeout);
    return result("toContainText", r.pass, expected, r.actual);
  },
  async toHaveText(l: Locator, expected: string | RegExp | string[], within: Within = {}) {
    const r = await poll(async () => {
      if (Array.isArray(expected)) {
        const all = (await l.allTextContents()).map((t) => t.trim());
        return { pass: JSON.stringify(all) === JSON.stringify(expected), actual: all };
      }
      const t = await text(l);
      return { pass: matchesText(t, expected, true), actual: t };
    }, within.timeout);
    return result("toHaveText", r.pass, expected, r.actual);
  },
  async toHaveAttribute(l: Locator, name: string, value: string, within: Within = {}) {
    const r = await poll(async () => {
      const v = (await l.count()) ? await l.first().getAttribute(name) : null;
      return { pass: v === value, actual: v };
    }, within.timeout);
    return result("toHaveAttribute", r.pass, value, r.actual);
  },
  async toHaveValue(l: Locator, value: string, within: Within = {}) {
    const r = await poll(async () => {
      const v = (await l.count()) ? await l.first().inputValue() : null;
      return { pass: v === value, actual: v };
    }, within.timeout);
    return result("toHaveValue", r.pass, value, r.actual);
  },
  async toBeDisabled(l: Locator, within: Within = {}) {
    const r = await poll(async () => {
      const v = (await l.count()) ? await l.first().isDisabled() : null;
      return { pass: v === true, actual: v };
    }, within.timeout);
    return result("toBeDisabled", r.pass, true, r.actual);
  },
  async toBeEnabled(l: Locator, within: Within = {}) {
    const r = await poll(async () => {
      const v = (await l.count()) ? await l.first().isEnabled() : null;
      return { pass: v === true, actual: v };
    }, within.timeout);
    return result("toBeEnabled", r.pass, true, r.actual);
  },
  async toHaveClass(l: Locator, expected: RegExp, within: Within = {}) {
    const r = await poll(async () => {
      const v = (await l.count()) ? ((await l.first().getAttribute("class")) ?? "") : "";
      return { pass: expected.test(v), actual: v };
    }, within.timeout);
    return result("toHaveClass", r.pass, expected, r.actual);
  },
  async toBeChecked(l: Locator, checked = true, within: Within = {}) {
    const r = await poll(async () => {
      const v = (await l.count()) ? await l.first().isChecked() : null;
      return { pass: v === checked, actual: v };
    }, within.timeout);
    return result("toBeChecked", r.pass, checked, r.actual);
  },
});

declare module "vitest" {
  interface Matchers<R extends void | Promise<void> = void | Promise<void>, T = unknown> {
    toHaveCount(n: number, within?: Within): Promise<void>;
    toBeVisible(within?: Within): Promise<void>;
    toContainText(expected: string | RegExp, within?: Within): Promise<void>;
    toHaveText(expected: string | RegExp | string[], within?: Within): Promise<void>;
    toHaveAttribute(name: string, value: string, within?: Within): Promise<void>;
    toHaveClass(expected: RegExp, within?: Within): Promise<void>;
    toHaveValue(value: string, within?: Within): Promise<void>;
    toBeDisabled(within?: Within): Promise<void>;
    toBeEnabled(within?: Within): Promise<void>;
    toBeChecked(checked?: boolean, within?: Within): Promise<void>;
  }
}
