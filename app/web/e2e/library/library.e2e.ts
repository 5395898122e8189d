// The library screens against the real backend: opening from the welcome
// screen, the history, creating, renaming and the scan notices.
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe } from "vitest";
import { expect, launch as launchOn, test, until, type Call } from "../harness/fixture";
import { BUDGET, testLimit } from "../harness/budgets";
import { REPO, SAMPLE_LIBRARY, TestHost } from "../harness/host";
import { LARGE_COUNT, openLarge, writeLargeLibrary } from "../harness/large";

const META = (id: string | null, extra = "") =>
  `%%LORVIX-META v=0.1\n${id ? `%% id: ${id}\n` : ""}%% type: 单选题\n%% subject: 数学\n${extra}%%END-META\n\n` +
  "\\begin{question}\n题干 $x$\n\\begin{choices}\n\\item 甲\n\\item* 乙\n\\end{choices}\n\\end{question}\n";

// A library with one good question, one without id, a duplicate id and a
// file that is not UTF-8.
function brokenLibrary(host: TestHost): string {
  const root = join(host.root, "libraries", "broken");
  const item = (name: string, text: string | Buffer) => {
    mkdirSync(join(root, "items", name), { recursive: true });
    writeFileSync(join(root, "items", name, "source.lrq"), text);
  };
  item("good.q", META("good-1"));
  item("noid.q", META(null));
  item("dup-a.q", META("dup-1"));
  item("dup-b.q", META("dup-1"));
  item("latin.q", Buffer.concat([Buffer.from(META("latin-1")), Buffer.from([0xff, 0xfe, 0x0a])]));
  writeFileSync(
    join(root, ".lorvixlib"),
    JSON.stringify({ schema: "0.2", id: "lib_broken", name: "坏库", subject: "数学", stage: "高中", createdAt: "2026-01-01T00:00:00Z" }),
  );
  return root;
}

async function answerDialog(host: TestHost, command: string, answer: unknown) {
  await host.post("dialog", { command: `plugin:dialog|${command}`, answer });
}

describe("library screens", () => {
  test("opens from the welcome screen; the history keeps 8, newest first, and drops a path that is no library", async ({
    host,
    launch,
  }) => {
    const stale = Array.from({ length: 8 }, (_, i) => join(host.root, `gone-${i}`));
    const notLibrary = join(host.root, "plain");
    mkdirSync(notLibrary);
    const { page, screenshot } = await launch({
      library: false,
      storage: { "lr-libpath-history": JSON.stringify([notLibrary, ...stale.slice(0, 7)]) },
    });
    await page.getByText(/^扫描失败：/).waitFor();
    await expect(page.getByText("上次：")).toHaveCount(1);
    const history = () => page.evaluate(() => JSON.parse(localStorage.getItem("lr-libpath-history") ?? "[]"));
    expect(await history()).toEqual(stale.slice(0, 7)); // the folder without a marker is gone
    await screenshot("welcome-failed-1280");

    await answerDialog(host, "open", host.library);
    await page.getByRole("button", { name: "打开题库" }).click();
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    expect(await history()).toEqual([host.library, ...stale.slice(0, 7)]);
    const pick = (await host.get<Call[]>("dialog-calls")).find((c) => c.command === "plugin:dialog|open");
    expect(pick?.args).toMatchObject({ options: { directory: true, multiple: false, title: "选择题库文件夹" } });

    const switcher = page.getByRole("button", { name: "切换题库" });
    await expect(switcher).toContainText("示例题库");
    await switcher.click();
    await expect(page.getByRole("menuitem", { name: /已失效/ })).toHaveCount(7);
    await screenshot("switcher-1280");

    // A ninth library pushes the oldest out; reopening moves to the front.
    const broken = brokenLibrary(host);
    await answerDialog(host, "open", broken);
    await page.getByRole("menuitem", { name: "打开其它题库…" }).click();
    await until(async () => (await history())[0] === broken, "the broken library first");
    expect(await history()).toEqual([broken, host.library, ...stale.slice(0, 6)]);
    await switcher.click();
    await page.getByRole("menuitem", { name: "示例题库" }).click();
    await until(async () => (await history())[0] === host.library, "the sample first again");
    expect(await history()).toEqual([host.library, broken, ...stale.slice(0, 6)]);
  });

  test("the switcher tells libraries of one name apart by as much of their paths as it takes", async ({ host, launch }) => {
    // One of the same folder name elsewhere, one of another name in the same folder.
    const twin = join(host.root, "学校", "sample-library");
    const beside = join(host.root, "libraries", "sample-copy");
    for (const copy of [twin, beside]) cpSync(SAMPLE_LIBRARY, copy, { recursive: true, filter: (src) => !src.includes("/.index") });
    const app = await launch({ storage: { "lr-libpath-history": JSON.stringify([host.library, twin, beside]) } });
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    await page.getByRole("button", { name: "切换题库" }).click();
    const menu = page.getByRole("menu");
    await expect(menu.locator(".lr-switcher-path")).toHaveText(["…/libraries/sample-library", "…/学校/sample-library", "…/sample-copy"]);
    await expect(menu.getByRole("menuitem", { name: /^示例题库/ })).toHaveText(["示例题库…/学校/sample-library", "示例题库…/sample-copy"]);
    await app.screenshot("library-switcher-twins");
  });

  test("the scan notices of a library with skipped and non-UTF-8 files", async ({ host, launch }) => {
    const broken = brokenLibrary(host);
    const { page, screenshot } = await launch({ library: false, storage: { "lr-libpath-history": JSON.stringify([broken]) } });
    const skip = page.getByRole("status").filter({ hasText: "题因缺 META id 未入索引" });
    await expect(skip).toContainText("1题因缺 META id 未入索引，1题 qid 重复。跑 lorvix-lint 找出后修，再重建索引。");
    const utf8 = page.getByRole("status").filter({ hasText: "非 UTF-8" });
    await expect(utf8).toContainText("1个文件含非 UTF-8 字节");
    await expect(utf8).toContainText("latin.q");
    await screenshot("banners-1280");
    await skip.getByRole("button", { name: "关闭提示" }).click();
    await expect(skip).toHaveCount(0);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("lr-skip-dismissed"))) ?? "{}")).toEqual({ [broken]: true });
    await utf8.getByRole("button", { name: "关闭提示" }).click();
    await expect(utf8).toHaveCount(0);
  });

  test("a large library's first scan shows how far it has got", async ({ host, launch }) => {
    const count = 6000;
    const root = join(host.root, "libraries", "large");
    for (let i = 0; i < count; i++) {
      const id = `big-${String(i).padStart(5, "0")}`;
      mkdirSync(join(root, "items", `${id}.q`), { recursive: true });
      writeFileSync(join(root, "items", `${id}.q`, "source.lrq"), META(id));
    }
    writeFileSync(
      join(root, ".lorvixlib"),
      JSON.stringify({ schema: "0.2", id: "lib_large", name: "大题库", subject: "数学", stage: "高中", createdAt: "2026-01-01T00:00:00Z" }),
    );
    const { page, screenshot } = await launch({ library: false });
    const { next } = await host.events();
    await answerDialog(host, "open", root);
    await page.getByRole("button", { name: "打开题库" }).click();
    const box = page.getByTestId("scan-progress");
    await expect(box).toContainText(new RegExp(`正在读取题目文件：\\d+ / ${count}`));
    await screenshot("welcome-scan-progress-1280");
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor({ timeout: BUDGET.serverStart });
    await expect(box).toHaveCount(0);

    // Every progress event came before the result, the last one with every file taken in.
    const { events } = await host.events(next);
    const result = events.findIndex((e) => e.event === "library://scan-result");
    const progress = events.filter((e, at) => e.event === "library://scan-progress" && at < result);
    expect(progress.length).toBeGreaterThanOrEqual(2);
    expect(events.slice(result).filter((e) => e.event === "library://scan-progress")).toEqual([]);
    expect(progress[0].payload).toMatchObject({ done: 0, total: count });
    expect(progress[progress.length - 1].payload).toMatchObject({ done: count, total: count });
  }, testLimit(BUDGET.serverStart));

  test("another library of ten thousand opened from the workspace says how far it has read, and the old one waits meanwhile", async ({ host, launch }) => {
    const large = writeLargeLibrary(host.root);
    const app = await launch({ storage: { "lr-libpath-history": JSON.stringify([host.library, large]) } });
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();
    const switcher = page.getByRole("button", { name: "切换题库" });
    await switcher.click();
    await page.getByRole("menuitem", { name: "万题库" }).click();

    // The open told in the workspace, as on the welcome page; the old
    // library's panes wait meanwhile.
    const told = page.getByTestId("opening-progress");
    await expect(told).toContainText(new RegExp(`正在打开「万题库」…正在读取题目文件：\\d+ / ${LARGE_COUNT}`), { timeout: BUDGET.largeLibrary });
    expect(await page.locator(".lr-panes").evaluate((el) => (el as HTMLElement).inert)).toBe(true);
    await app.screenshot("workspace-open-progress");
    await expect(switcher).toContainText("万题库", { timeout: BUDGET.largeLibrary });
    await expect(told).toHaveCount(0);
    expect(await page.locator(".lr-panes").evaluate((el) => (el as HTMLElement).inert)).toBe(false);
  }, testLimit(BUDGET.largeLibrary, BUDGET.largeLibrary));

  test("a bank of ten thousand exported whole, and its index rebuilt with the settings closed, say that they run and when they end", async ({ host, launch }) => {
    const { app } = await openLarge(host, launch);
    const { page } = app;
    const toast = (text: string | RegExp) => page.locator(".lr-toast", { hasText: text });
    // Every toast shown from now on, in the page, in its order.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __toasts: string[] }).__toasts = seen;
      new MutationObserver(() => {
        for (const t of document.querySelectorAll(".lr-toast-text")) if (!seen.includes(t.textContent ?? "")) seen.push(t.textContent ?? "");
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const toasts = async () =>
      (await page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts)).filter((t) => /导出|重建/.test(t));

    const out = join(host.root, "万题库.lrpack");
    await answerDialog(host, "save", out);
    await page.getByRole("button", { name: "切换题库" }).click();
    await page.getByRole("button", { name: "编辑题库信息" }).click();
    await page.getByRole("dialog", { name: "编辑题库信息" }).getByRole("button", { name: "导出整个题库" }).click();
    await expect(toast(`已导出 ${LARGE_COUNT} 题`)).toHaveCount(1, { timeout: BUDGET.largeLibrary });
    expect(existsSync(out)).toBe(true);
    expect(await toasts()).toEqual(["正在导出整个题库…", `已导出 ${LARGE_COUNT} 题`]);
    await app.screenshot("workspace-export-done");
    await page.keyboard.press("Escape");

    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "设置" });
    await dialog.getByRole("tab", { name: "高级" }).click();
    await dialog.getByRole("button", { name: "重建索引" }).click();
    await dialog.getByRole("button", { name: "关闭" }).last().click();
    await expect(dialog).toHaveCount(0);
    await expect(toast(`已重建索引（${LARGE_COUNT} 题）`)).toHaveCount(1, { timeout: BUDGET.largeLibrary });
    expect((await toasts()).slice(2)).toEqual(["正在重建索引…", `已重建索引（${LARGE_COUNT} 题）`]);
    await app.screenshot("workspace-rebuild-done");
  }, testLimit(BUDGET.largeLibrary, BUDGET.largeLibrary, BUDGET.largeLibrary));

  test("a whole-bank export leaves out a question whose folder name is not UTF-8, exports the rest and names it", async ({ host, launch }) => {
    const items = join(host.library, "items");
    const questions = readdirSync(items).filter((n) => n.endsWith(".q")).length;
    // 错题 in GBK bytes, as a zip made on such a system unpacks it.
    const odd = Buffer.concat([Buffer.from(`${items}/`), Buffer.from([0xb4, 0xed, 0xcc, 0xe2]), Buffer.from(".q")]);
    mkdirSync(odd);
    writeFileSync(Buffer.concat([odd, Buffer.from("/source.lrq")]), META("gbk-1"));
    const app = await launch();
    const { page } = app;
    await page.locator(".lr-card[data-qid]").first().waitFor();

    const out = join(host.root, "整库.lrpack");
    await answerDialog(host, "save", out);
    await page.getByRole("button", { name: "切换题库" }).click();
    await page.getByRole("button", { name: "编辑题库信息" }).click();
    await page.getByRole("dialog", { name: "编辑题库信息" }).getByRole("button", { name: "导出整个题库" }).click();
    const told = page.locator(".lr-toast", { hasText: "未导出" });
    await expect(told).toContainText(`已导出 ${questions} 题；1 题的文件夹名含非 UTF-8 字节，未导出。`);
    await expect(told.locator(".lr-toast-description")).toHaveText("items/\uFFFD\uFFFD\uFFFD\uFFFD.q/source.lrq");
    expect(existsSync(out)).toBe(true);
    await app.screenshot("library-export-left-out");
  });

  test("creates a library after the not-empty confirmation, then renames it", async ({ host, launch }) => {
    const { page } = await launch({ library: false });
    const place = join(host.root, "place");
    mkdirSync(join(place, "新题库.library"), { recursive: true });
    writeFileSync(join(place, "新题库.library", "notes.txt"), "kept");
    await answerDialog(host, "open", place);
    await answerDialog(host, "message", false);
    await answerDialog(host, "message", true);

    await page.getByRole("button", { name: "创建新题库" }).click();
    const dialog = page.getByRole("dialog", { name: "创建新题库" });
    const submit = dialog.getByRole("button", { name: "创建题库" });
    expect(await submit.isDisabled()).toBe(true);
    await dialog.getByLabel("题库名称").fill("  新题库 ");
    await dialog.getByRole("button", { name: "选择位置" }).click();
    await expect(dialog.getByTestId("create-location")).toHaveText(place);
    await submit.click();
    // Declined: the dialog stays, with no message.
    await until(async () => !(await submit.isDisabled()), "the declined creation");
    await expect(dialog.locator(".lr-error-text")).toHaveCount(0);
    await submit.click();
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();

    const created = join(place, "新题库.library");
    const marker = join(created, ".lorvixlib");
    expect(existsSync(marker)).toBe(true);
    expect(readFileSync(join(created, "notes.txt"), "utf8")).toBe("kept");
    expect(JSON.parse(readFileSync(marker, "utf8"))).toMatchObject({ name: "新题库", subject: "其他", stage: "其他" });
    const creates = (await host.get<Call[]>("calls")).filter((c) => c.command === "create_library").map((c) => c.args.force);
    expect(creates).toEqual([false, false, true]);

    const switcher = page.getByRole("button", { name: "切换题库" });
    await expect(switcher).toContainText("新题库");
    await switcher.click();
    await page.getByRole("button", { name: "编辑题库信息" }).click();
    const info = page.getByRole("dialog", { name: "编辑题库信息" });
    const save = info.getByRole("button", { name: "保存" });
    expect(await save.isDisabled()).toBe(true); // unchanged
    await info.getByLabel("题库名称").fill("   ");
    expect(await save.isDisabled()).toBe(true); // blank
    await info.getByLabel("题库名称").fill("高一数学");
    await save.click();
    await expect(info).toHaveCount(0);
    await expect(switcher).toContainText("高一数学");
    expect(JSON.parse(readFileSync(marker, "utf8")).name).toBe("高一数学");
  });

  test("the settings dialog rebuilds the index and scans media", async ({ host, launch }) => {
    const { page, screenshot } = await launch();
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    await page.keyboard.press("Control+,");
    const dialog = page.getByRole("dialog", { name: "设置" });
    await dialog.getByRole("tab", { name: "媒体" }).click();
    await expect(dialog.getByRole("status")).toContainText(/共享媒体完整|发现 \d+ 处问题/);
    await dialog.getByRole("tab", { name: "高级" }).click();
    await dialog.getByRole("button", { name: "重建索引" }).click();
    await expect(dialog.getByRole("status")).toContainText(/^已重建索引（\d+ 题/);
    await screenshot("settings-advanced-1280");
    void host;
  });

  test("a read-only library says so in Chinese, with no raw system text", async ({ browser }) => {
    const LORVIX = process.env.LORVIX_BIN ?? join(REPO, "build/debug/bin/lorvix");
    // Never scanned (no index can be made) and scanned before (its index cannot be opened for writing).
    const cause = /题库所在的磁盘或共享是只读的，不能在这里建立或更新索引：/;
    const cases = [
      { name: "fresh", scanned: false, cause },
      { name: "indexed", scanned: true, cause },
    ];
    for (const c of cases) {
      const host = await TestHost.start({
        readOnly: ["readonly"],
        prepare: (root) => {
          cpSync(SAMPLE_LIBRARY, join(root, "readonly"), { recursive: true, filter: (src) => !src.includes("/.index") });
          if (c.scanned) execFileSync(LORVIX, ["scan", join(root, "readonly")], { env: { ...process.env, HOME: join(root, "home") } });
        },
      });
      try {
        const lib = join(host.root, "readonly");
        const app = await launchOn(browser, host, { library: false, storage: { "lr-libpath-history": JSON.stringify([lib]) } });
        const shown = app.page.locator(".lr-welcome .lr-error-text");
        await shown.waitFor();
        const text = (await shown.textContent())!;
        expect(text, c.name).toMatch(/^扫描失败：/);
        expect(text, c.name).toMatch(c.cause);
        expect(text, c.name).not.toMatch(/os error|[A-Za-z]{4,} [a-z]{3,}/);
        if (c.name === "fresh") await app.screenshot("library-read-only");
        await app.context.close();
      } finally {
        await host.stop();
      }
    }
  });
});
