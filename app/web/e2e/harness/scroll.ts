// Scrolling measured in the page, for the interface's benchmarks: a list
// scrolled to its end a screen per frame, and the longest main-thread task
// seen since the last reading.
import type { Page } from "playwright-core";

// Scrolls the element `selector` names to its end; the time it took.
export function scrollToEnd(page: Page, selector: string): Promise<number> {
  return page.evaluate(async (sel) => {
    const el = document.querySelector<HTMLElement>(sel)!;
    const started = performance.now();
    el.scrollTop = 0;
    for (let guard = 0; guard < 100_000; guard++) {
      await new Promise((r) => requestAnimationFrame(r));
      if (el.scrollTop + el.clientHeight >= el.scrollHeight - 2) break;
      el.scrollTop += el.clientHeight;
    }
    return performance.now() - started;
  }, selector);
}

// From now on the page records its long tasks.
export function watchLongTasks(page: Page): Promise<void> {
  return page.evaluate(() => {
    const w = window as unknown as { __long: number[] };
    w.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__long.push(e.duration);
    }).observe({ type: "longtask", buffered: true });
  });
}

// The longest task since the last call (0 for none), and the record cleared.
export function longestTask(page: Page): Promise<number> {
  return page.evaluate(() => {
    const w = window as unknown as { __long: number[] };
    const max = Math.max(0, ...w.__long);
    w.__long.length = 0;
    return max;
  });
}
