// 200 keystrokes into the composer's title with 30 questions in the paper:
// the longest task of the page's main thread while typing and the time from
// each key to the end of the next paint (both from a Chromium trace), and
// whether every character landed in the title. Target: no task over 16 ms.
// Run: cd app/web && node node_modules/vitest/vitest.mjs run -c vitest.bench.config.ts ui_typing
import { expect, test } from "../../app/web/e2e/harness/fixture";
import { openComposer, PAPER } from "../../app/web/e2e/composer/paper";

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  ts: number;
  dur?: number;
  args?: { name?: string; data?: { type?: string } };
}

// Four rounds of 30 keys and 20 backspaces: 200 keystrokes, 40 characters left.
const KEYS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const ROUNDS = [0, 1, 2, 3].map((r) => (`第${r + 1}卷` + KEYS.slice(r * 7)).slice(0, 30));
const KEPT = 10;

// The page's main-thread slices of the trace, in time order.
function mainThread(events: TraceEvent[]): TraceEvent[] {
  const main = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  return events.filter((e) => e.ph === "X" && main.has(`${e.pid}:${e.tid}`)).sort((a, b) => a.ts - b.ts);
}

// From each key press to the end of the first paint after it, in ms.
function keyToPaint(slices: TraceEvent[]): number[] {
  const paints = slices.filter((e) => e.name === "Paint");
  const out: number[] = [];
  let next = 0;
  for (const key of slices.filter((e) => e.name === "EventDispatch" && e.args?.data?.type === "keydown")) {
    while (next < paints.length && paints[next].ts < key.ts) next++;
    if (next < paints.length) out.push((paints[next].ts + (paints[next].dur ?? 0) - key.ts) / 1000);
  }
  return out;
}

test("200 keystrokes into the title of a 30-question paper", async ({ host, launch }) => {
  const { page, context } = await launch({ width: 1440, height: 900, storage: { "lr-basket-by-library": JSON.stringify({ [host.library]: PAPER }) } });
  const composer = await openComposer(page);
  const title = composer.getByLabel("试卷名称");
  await title.click();
  const browser = context.browser()!;
  await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline"] });
  let keystrokes = 0;
  let expected = "";
  for (const round of ROUNDS) {
    for (const ch of round) {
      await page.keyboard.type(ch);
      keystrokes++;
    }
    for (let i = 0; i < round.length - KEPT; i++) {
      await page.keyboard.press("Backspace");
      keystrokes++;
    }
    expected += round.slice(0, KEPT);
  }
  const trace = JSON.parse((await browser.stopTracing()).toString("utf8")) as { traceEvents: TraceEvent[] };

  expect(keystrokes).toBe(200);
  await expect(title).toHaveValue(expected);
  await expect(composer.locator(".lr-canvas-header")).toHaveText(expected);

  const slices = mainThread(trace.traceEvents);
  const tasks = slices.filter((e) => e.name === "RunTask").map((e) => (e.dur ?? 0) / 1000).sort((a, b) => b - a);
  const paints = keyToPaint(slices).sort((a, b) => a - b);
  const pick = (xs: number[], q: number) => xs[Math.min(xs.length - 1, Math.floor(xs.length * q))] ?? 0;
  const ms = (x: number) => Math.round(x * 10) / 10;
  const result = {
    questions: PAPER.length,
    keystrokes,
    everyCharacterInPlace: true,
    longestTaskMs: ms(tasks[0] ?? 0),
    tasksOver16Ms: tasks.filter((d) => d > 16).length,
    keyToPaintMs: { median: ms(pick(paints, 0.5)), p95: ms(pick(paints, 0.95)), max: ms(paints.at(-1) ?? 0) },
    target: "longest task ≤ 16 ms",
  };
  console.log(JSON.stringify(result, null, 2));
});
