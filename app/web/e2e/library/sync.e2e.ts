// The cloud sync panel and the cloud conflict dialog against the real backend
// and the host's sync fake: registration, a sync by hand, another device's
// edit and rename reaching the cards, a conflict settled with the cloud's
// text, deletions refused by the breaker and then confirmed, and failing
// pulls and pushes.
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe } from "vitest";
import { BUDGET } from "../harness/budgets";
import { type App, expect, test, until } from "../harness/fixture";
import { SAMPLE_LIBRARY, type TestHost } from "../harness/host";

interface CloudQuestion {
  localQid: string;
  sourceTex: string;
  deleted: boolean;
}

const source = (library: string, qid: string) => join(library, "items", `${qid}.q`, "source.lrq");
const STEM = "“差强人意”的意思是很不能让人满意。";

async function openPanel(page: Page) {
  await page.getByRole("button", { name: "切换题库" }).click();
  await page.getByRole("button", { name: "编辑题库信息" }).click();
  return page.getByRole("region", { name: "云同步" });
}

// The text of the first toast matching `text`; the toasts seen when none does.
async function toast(page: Page, text: RegExp) {
  const all = page.locator(".lr-toast-text");
  const seen = new Set<string>();
  try {
    return await until(
      async () => {
        const texts = await all.allTextContents();
        texts.forEach((t) => seen.add(t));
        return texts.find((t) => text.test(t));
      },
      `a toast ${text}`,
      BUDGET.serverStart,
    );
  } catch (e) {
    throw new Error(`${(e as Error).message}; seen: ${JSON.stringify([...seen])}`);
  }
}

// The list narrowed to the cards holding `text`; typed again while the
// rescan after a sync resets the list.
async function showCard(page: Page, text: string) {
  const search = page.getByPlaceholder("搜索题干 / 知识点 / 来源 / 编号");
  await until(async () => {
    if ((await search.inputValue()) !== text) await search.fill(text);
    return (await page.locator(".lr-card[data-qid]").filter({ hasText: text }).count()) > 0;
  }, `a card holding ${text}`);
}

// The toasts shown so far closed, so that the next one read is the next sync's.
async function dismissToasts(page: Page) {
  const close = page.locator(".lr-toast-close");
  while ((await close.count()) > 0) await close.first().click();
}

async function cloud(host: TestHost, libraryId: string): Promise<CloudQuestion[]> {
  return host.post<CloudQuestion[]>("sync/questions", { libraryId });
}

// The interface open on the sample library, registered and pushed once.
async function registeredAndSynced(host: TestHost, launch: () => Promise<App>) {
  await host.post("sync/start", {});
  const app = await launch();
  await app.page.locator(".lr-card[data-qid]").first().waitFor();
  const lib = (await host.invoke<{ libraryUuid: string }>("cloud_sync_status", { libraryPath: host.library })).libraryUuid;
  const panel = await openPanel(app.page);
  await panel.getByRole("button", { name: "注册到云端" }).click();
  await panel.getByRole("button", { name: "立即同步" }).click();
  await toast(app.page, /^推送 45 题/);
  return { ...app, lib, panel };
}

describe("cloud sync", () => {
  test("registers, syncs both ways and settles a conflict with the cloud's text", async ({ host, launch }) => {
    await host.post("sync/start", {});
    const { page, screenshot } = await launch();
    await page.locator(".lr-card[data-qid]").first().waitFor();
    const status = await host.invoke<{ libraryUuid: string }>("cloud_sync_status", { libraryPath: host.library });
    const lib = status.libraryUuid;

    let panel = await openPanel(page);
    await panel.getByRole("button", { name: "注册到云端" }).click();
    await panel.getByText("尚未同步过").waitFor();
    await panel.getByRole("button", { name: "立即同步" }).click();
    expect(await toast(page, /^推送 \d+ 题/)).toMatch(/^推送 45 题，拉取 0 题，跳过 0 题$/);
    await panel.getByText(/^上次同步：/).waitFor();
    expect((await cloud(host, lib)).filter((q) => !q.deleted)).toHaveLength(45);
    await screenshot("sync-panel");

    // Nothing changed: the feed hands back what this device pushed, which is
    // neither counted nor written again.
    const written = statSync(source(host.library, "math-func-003"), { bigint: true });
    await dismissToasts(page);
    await panel.getByRole("button", { name: "立即同步" }).click();
    expect(await toast(page, /^推送 \d+ 题/)).toBe("推送 0 题，拉取 0 题，跳过 0 题");
    const again = statSync(source(host.library, "math-func-003"), { bigint: true });
    expect([again.ino, again.mtimeNs]).toEqual([written.ino, written.mtimeNs]);

    // Another device's edit shows on its card after the next sync.
    const original = readFileSync(source(host.library, "chn-idiom-001"), "utf8");
    await host.post("sync/edit", { libraryId: lib, localQid: "chn-idiom-001", sourceTex: original.replace(STEM, "另一台设备改的题干。") });
    await dismissToasts(page);
    await panel.getByRole("button", { name: "立即同步" }).click();
    expect(await toast(page, /^推送 \d+ 题/)).toBe("推送 0 题，拉取 1 题，跳过 0 题");
    expect(readFileSync(source(host.library, "chn-idiom-001"), "utf8")).toContain("另一台设备改的题干。");
    await page.keyboard.press("Escape");
    await showCard(page, "另一台设备改的题干");
    await expect(page.locator('.lr-card[data-qid="chn-idiom-001"]')).toContainText("另一台设备改的题干。");
    await page.getByPlaceholder("搜索题干 / 知识点 / 来源 / 编号").fill("");

    // Another device's rename moves the question to its new folder and card.
    const moving = readFileSync(source(host.library, "chn-idiom-002"), "utf8");
    const moved = moving.replace("%% id: chn-idiom-002", "%% id: chn-idiom-010");
    await host.post("sync/rename", { libraryId: lib, from: "chn-idiom-002", to: "chn-idiom-010", sourceTex: moved });
    panel = await openPanel(page);
    await panel.getByRole("button", { name: "立即同步" }).click();
    await toast(page, /^推送 0 题，拉取 \d+ 题，跳过 0 题$/);
    // The pull moves the folder first, then writes the new text into it.
    const movedFile = source(host.library, "chn-idiom-010");
    await until(() => existsSync(movedFile) && readFileSync(movedFile, "utf8") === moved, "the moved file's new text");
    expect(existsSync(join(host.library, "items", "chn-idiom-002.q"))).toBe(false);
    await page.keyboard.press("Escape");
    const search = page.getByPlaceholder("搜索题干 / 知识点 / 来源 / 编号");
    await until(async () => {
      if ((await search.inputValue()) !== "chn-idiom-0") await search.fill("chn-idiom-0");
      return (await page.locator('.lr-card[data-qid="chn-idiom-010"]').count()) > 0;
    }, "the moved card");
    await expect(page.locator('.lr-card[data-qid="chn-idiom-002"]')).toHaveCount(0);
    await search.fill("");
    panel = await openPanel(page);

    // The same line changed here and in the cloud: the conflict dialog, settled with the cloud's text.
    const pulled = readFileSync(source(host.library, "chn-idiom-001"), "utf8");
    writeFileSync(source(host.library, "chn-idiom-001"), pulled.replace("另一台设备改的题干。", "本机改的题干。"));
    const theirs = pulled.replace("另一台设备改的题干。", "云端再改的题干。");
    await host.post("sync/edit", { libraryId: lib, localQid: "chn-idiom-001", sourceTex: theirs });
    await panel.getByRole("button", { name: "立即同步" }).click();
    await toast(page, /跳过 1 题/);
    await page.keyboard.press("Escape");
    const banner = page.getByRole("button", { name: /^同步/ });
    await banner.click();
    const dialog = page.getByRole("dialog", { name: "云端冲突（1 道题在本地和云端都被修改）" });
    await expect(dialog.getByRole("region", { name: "本地版本" })).toContainText("本机改的题干。");
    await expect(dialog.getByRole("region", { name: "云端版本" })).toContainText("云端再改的题干。");
    await expect(dialog.getByRole("region", { name: "自动合并" })).toContainText("<<<<<<<");
    const merged = dialog.getByRole("button", { name: "采用合并版" });
    await expect(merged).toBeDisabled();
    // Disabled, it still says why when the pointer is on it.
    await merged.hover({ force: true });
    await expect(page.getByRole("tooltip")).toContainText("合并产物仍含冲突标记");
    await screenshot("cloud-conflict-dialog");
    await dialog.getByRole("button", { name: "采用云端版" }).click();
    await toast(page, /^冲突已解决，将在下次同步时推送$/);
    await until(() => readFileSync(source(host.library, "chn-idiom-001"), "utf8") === theirs, "the cloud text on disk");
    await expect(banner).toHaveCount(0);
    await showCard(page, "云端再改的题干");
    await expect(page.locator('.lr-card[data-qid="chn-idiom-001"]')).toContainText("云端再改的题干。");
  });

  test("names each question the pull cannot apply, with why, until the cause is gone", async ({ host, launch }) => {
    const synced = await registeredAndSynced(host, launch);
    const { page, screenshot, lib } = synced;
    let panel = synced.panel;

    // Another device adds a question whose file name a broken local file holds.
    const cloudText = readFileSync(source(host.library, "chn-idiom-001"), "utf8").replace("%% id: chn-idiom-001", "%% id: chn-new-001");
    await host.post("sync/edit", { libraryId: lib, localQid: "chn-new-001", sourceTex: cloudText });
    const local = source(host.library, "chn-new-001");
    mkdirSync(join(host.library, "items", "chn-new-001.q"));
    writeFileSync(local, Buffer.from([0xff, 0xfe, 0x41]));
    await dismissToasts(page);
    for (let round = 0; round < 2; round++) {
      await panel.getByRole("button", { name: "立即同步" }).click();
      expect(await toast(page, /道题未能参与同步/)).toBe("1 道题未能参与同步，原因见“云同步”");
      const stalled = panel.getByRole("group", { name: "云端有 1 道题未能写入本地，同步停在这里；原因解决后，下次同步会补上：" });
      await expect(stalled.getByRole("listitem")).toHaveText([
        "ID chn-new-001本地已有同名文件 items/chn-new-001.q/source.lrq，内容与云端的这道题不同，没有覆盖",
      ]);
      await expect(panel.getByRole("group", { name: "1 道题未能参与同步，需要手动检查：" }).getByRole("listitem")).toHaveText([
        "ID chn-new-001源文件含非 UTF-8 字节，请先转码为 UTF-8",
      ]);
      await dismissToasts(page);
    }
    await screenshot("sync-panel-stalled");
    // Still named after the dialog is closed and opened again.
    await page.keyboard.press("Escape");
    panel = await openPanel(page);
    await expect(panel.getByRole("group", { name: /^云端有 1 道题未能写入本地/ })).toBeVisible();

    // The teacher removes the broken file: the next sync brings the question.
    rmSync(join(host.library, "items", "chn-new-001.q"), { recursive: true });
    await panel.getByRole("button", { name: "立即同步" }).click();
    expect(await toast(page, /^推送 \d+ 题/)).toBe("推送 0 题，拉取 1 题，跳过 0 题");
    await expect(panel.getByRole("group")).toHaveCount(0);
    expect(readFileSync(local, "utf8")).toBe(cloudText);
  });

  test("refuses a mass deletion, confirms a single one, and shows failing pulls and pushes", async ({ host, launch }) => {
    const synced = await registeredAndSynced(host, launch);
    const { page, lib } = synced;
    let panel = synced.panel;

    // Three of 45 is over the 5 % the breaker allows.
    const gone = ["chn-mix-001", "chn-mix-002", "chn-poem-001"];
    for (const qid of gone) rmSync(join(host.library, "items", `${qid}.q`), { recursive: true });
    await page.keyboard.press("Escape");
    panel = await openPanel(page);
    await panel.getByText("检测到 3 道题已从本地消失", { exact: false }).waitFor();
    await panel.getByRole("button", { name: "确认同步删除" }).click();
    const confirm = page.getByRole("dialog", { name: "确认从云端删除" });
    await expect(confirm).toContainText(`将要删除的题目：${gone.join(", ")}`);
    await confirm.getByRole("button", { name: "从云端删除" }).click();
    await toast(page, /^检测到 3 道题疑似被批量删除/);
    await expect(confirm).toHaveCount(0);
    expect((await cloud(host, lib)).filter((q) => q.deleted)).toHaveLength(0);

    for (const qid of gone.slice(1)) cpSync(join(SAMPLE_LIBRARY, "items", `${qid}.q`), join(host.library, "items", `${qid}.q`), { recursive: true });
    await page.keyboard.press("Escape");
    panel = await openPanel(page);
    await panel.getByText("检测到 1 道题已从本地消失", { exact: false }).waitFor();
    await panel.getByRole("button", { name: "确认同步删除" }).click();
    await page.getByRole("dialog", { name: "确认从云端删除" }).getByRole("button", { name: "从云端删除" }).click();
    await toast(page, /^已同步删除 1 道题$/);
    const after = await cloud(host, lib);
    expect(after.find((q) => q.localQid === "chn-mix-001")?.deleted).toBe(true);

    await host.post("sync/fail", { op: "changes", status: 500, body: "down" });
    await panel.getByRole("button", { name: "立即同步" }).click();
    await toast(page, /^拉取失败：/);
    await expect(panel.getByRole("button", { name: "立即同步" })).toBeEnabled();

    const edited = source(host.library, "chn-idiom-002");
    writeFileSync(edited, readFileSync(edited, "utf8").replace("\\end{question}", "补一句。\n\\end{question}"));
    await host.post("sync/fail", { op: "push", status: 500, body: "down" });
    await host.post("sync/fail", { op: "bundle", status: 500, body: "down" });
    await panel.getByRole("button", { name: "立即同步" }).click();
    await toast(page, /^推送失败：/);
  });
});
