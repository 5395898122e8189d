// Typing as a teacher types: into the composer's title with a full paper,
// then straight on to a score field; into the source editor, then a click
// on another line. Every character lands where it was typed, and nothing else
// of the file changes.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { expect, test, until } from "../harness/fixture";
import { openEditor } from "../harness/editor";
import { openComposer, PAPER } from "./paper";

const TITLE = "2026 春季高一数学月考（第三次）Unit 5 复习卷 ABC";

describe("typing", () => {
  test("a title typed at 16 keys a second, then a score: every key where it was typed", async ({ host, launch }) => {
    const app = await launch({ width: 1440, height: 900, storage: { "lr-basket-by-library": JSON.stringify({ [host.library]: PAPER }) } });
    const { page } = app;
    const composer = await openComposer(page);
    const scores = composer.getByRole("textbox", { name: "分值" });
    const before = await scores.evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value));
    const total = before.reduce((n, s) => n + Number(s), 0);

    await composer.getByLabel("试卷名称").click();
    await page.keyboard.type(TITLE, { delay: 60 });
    await scores.nth(3).click();
    await page.keyboard.press("Control+a");
    await page.keyboard.type("7", { delay: 60 });
    await composer.getByLabel("试卷名称").click();

    await expect(composer.getByLabel("试卷名称")).toHaveValue(TITLE);
    const after = await scores.evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value));
    expect(after).toEqual(before.map((s, i) => (i === 3 ? "7" : s)));
    await expect(composer.getByLabel("总分", { exact: true })).toHaveText(String(total - Number(before[3]) + 7));
    await expect(composer.locator(".lr-canvas-header")).toHaveText(TITLE);
    await app.screenshot("composer-after-fast-typing");
  });

  test("keys typed into the source editor stay on their line when the next click moves the cursor", async ({ host, launch }) => {
    const file = join(host.library, "items", "math-prob-002.q", "source.lrq");
    const original = readFileSync(file, "utf8").split("\n");
    const app = await launch();
    const { page } = app;
    const editor = await openEditor(page, "math-prob-002");
    const lines = editor.locator(".cm-line");
    await until(async () => (await lines.count()) > 28, "the source");

    // Each round: a click on a line, to its end, a burst of keys, on to the next line.
    const rounds: [number, string][] = [
      [15, "5"],
      [24, "abc"],
      [28, "x1y2"],
      [20, "9"],
    ];
    for (const [line, keys] of rounds) {
      await lines.nth(line).click();
      await page.keyboard.press("End");
      await page.keyboard.type(keys);
    }
    await editor.getByRole("button", { name: "保存", exact: true }).click();
    await editor.getByText("已保存").first().waitFor();
    const expected = original.map((l, i) => l + (rounds.find(([n]) => n === i)?.[1] ?? ""));
    // Only what was typed changed: the file's final newline, which the editor never showed, stays.
    expect(readFileSync(file, "utf8").split("\n")).toEqual(expected);
  });
});
