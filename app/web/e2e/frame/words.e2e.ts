// The words a teacher reads, where they read them: the detail pane, the empty
// inbox and the settings tabs say what a teacher can do, in the teacher's
// words, with no command, file or code names; the settings tabs keep their
// column still whatever the tab.
import { describe } from "vitest";
import { expect, test } from "../harness/fixture";
import { openSettings } from "../settings/open";

// Words of the program's inside, never of the teacher's screens.
const INSIDE = /META|draft|normal|\bfalse\b|\btrue\b|ingest_media|\.mediaref|lib\.db|\bscan\b|reload|TopBar|HTTP 端点|E-[A-Z]+-|SEMANTIC_|embedding/;

describe("words", () => {
  test("the detail pane names the answer and the status as a teacher says them", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    const search = page.getByRole("searchbox", { name: "搜索题干 / 知识点 / 来源 / 编号" });
    // [B] of a choice question; false of a judgement; no status written: a draft.
    for (const [qid, answer] of [
      ["chn-word-001", "B"],
      ["chn-idiom-001", "错"],
    ]) {
      await search.fill(qid);
      await page.locator(`.lr-card[data-qid="${qid}"]`).click();
      const detail = page.locator(`.lr-detail[data-qid="${qid}"]`);
      await expect(detail.locator(".lr-detail-row", { hasText: "标注答案" })).toContainText(answer);
      await expect(detail.locator(".lr-detail-row", { hasText: "状态" })).toContainText("草稿");
      const text = await detail.innerText();
      expect(text.replace(qid, ""), qid).not.toMatch(INSIDE);
    }
    await app.screenshot("detail-words");
  });

  test("the empty inbox says where the import is", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.locator(".lr-sidebar-entry", { hasText: "收件箱" }).click();
    const inbox = page.locator(".lr-inbox");
    await expect(inbox).toContainText("收件箱空空如也");
    await expect(inbox).toContainText("「导入」");
    expect(await inbox.innerText()).not.toMatch(INSIDE);
  });

  test("the settings tabs keep their column still and speak to a teacher on Linux", async ({ launch }) => {
    const app = await launch();
    const { page } = app;
    expect(await page.evaluate(() => navigator.userAgent)).toMatch(/Linux/);
    const dialog = await openSettings(page);
    const tabs = await dialog.getByRole("tab").all();
    const first = dialog.getByRole("tab").first();
    const place = (await first.boundingBox())!;
    const heights = new Set<number>();
    for (const tab of tabs) {
      const name = await tab.innerText();
      await tab.click();
      // A click on the next tab lands on it: the column has not moved under the pointer.
      const now = (await first.boundingBox())!;
      expect([now.x, now.y], name).toEqual([place.x, place.y]);
      heights.add(Math.round((await dialog.boundingBox())!.height));
    }
    expect(heights.size).toBe(1);
    for (const [name, words] of [
      ["右键菜单", /右键/],
      ["媒体", /扫描完整性/],
      ["高级", /重建索引/],
      ["关于", /桌面版/],
    ] as const) {
      await dialog.getByRole("tab", { name, exact: true }).click();
      const panel = dialog.getByRole("tabpanel");
      await expect(panel, name).toContainText(words);
      const text = await panel.innerText();
      expect(text, name).not.toMatch(INSIDE);
      expect(text, name).not.toMatch(/Windows|macOS|局域网/);
    }
    await dialog.getByRole("tab", { name: "媒体", exact: true }).click();
    await app.screenshot("settings-media-words");
  });
});
