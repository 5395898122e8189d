// The OCR tab against the real backend and the test keyring: what it writes
// to the library's files and to the keychain, and what it shows of them.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe } from "vitest";
import { secretLookup } from "../ai/fakes";
import { expect, test, until } from "../harness/fixture";
import type { TestHost } from "../harness/host";

const readJson = (path: string) => JSON.parse(readFileSync(path, "utf8"));
const settingsFile = (host: TestHost) => join(host.library, ".index", "ocr-settings.json");
const customFile = (host: TestHost) => join(host.library, ".index", "ocr-custom-providers.json");

async function ocrKeyService(host: TestHost): Promise<string> {
  return (await host.get<{ keyService: string }>("ocr/services")).keyService;
}

async function openOcrSettings(page: Page): Promise<void> {
  await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
  await page.getByRole("button", { name: "帮助" }).click();
  await page.getByRole("menuitem", { name: "偏好设置" }).click();
  await page.getByRole("tab", { name: "OCR" }).click();
  await page.getByText("云端引擎 · 需要 API Key").first().waitFor();
}

describe("OCR settings", () => {
  test("a cloud preset needs its key before it can be made the current engine", async ({ host, launch }) => {
    const service = await ocrKeyService(host);
    const { page, screenshot } = await launch();
    await openOcrSettings(page);

    const row = page.locator('.lr-ocr-row[data-ident="mathpix"]');
    const select = row.getByRole("radio", { name: "Mathpix 设为当前引擎" });
    await expect(select).toBeDisabled();
    await expect(row.locator(".lr-ocr-chip")).toHaveText(["未配置"]);
    await row.getByRole("button", { name: "展开设置" }).click();
    await row.getByText("先保存 API Key 才能设为当前引擎").waitFor();
    await row.getByText("双凭证格式：app_id:app_key").waitFor();

    // The key page of the preset's identifier, through the backend's opener.
    await row.getByRole("button", { name: "获取 API key →" }).click();
    await until(async () => (await host.get<string[]>("opened")).length === 1, "the key page opened");
    expect(await host.get<string[]>("opened")).toEqual(["https://console.mathpix.com/"]);

    const field = row.getByRole("textbox", { name: "Mathpix API key" });
    const save = row.getByRole("button", { name: "保存", exact: true });
    await expect(save).toBeDisabled();
    await field.fill("  app-1:key-1 ");
    await save.click();
    await page.getByText("Mathpix 的 API key 已保存").waitFor();
    expect(secretLookup(service, "mathpix")).toBe("app-1:key-1");
    await expect(row.locator(".lr-ocr-chip")).toHaveText(["已配置"]);
    await expect(field).toHaveValue("");
    await expect(field).toHaveAttribute("placeholder", "已存 key；重新填写即覆盖");
    expect(existsSync(settingsFile(host))).toBe(false);

    await expect(select).toBeEnabled();
    await select.click();
    await page.getByText("已切换到 Mathpix").waitFor();
    await until(() => existsSync(settingsFile(host)), "the settings file");
    expect(readJson(settingsFile(host))).toEqual({ active_provider: { kind: "mathpix" } });
    await expect(row.locator(".lr-ocr-chip")).toHaveText(["使用中", "已配置"]);
    await row.getByText("✓ 当前正在用于导入流程").waitFor();
    await screenshot("ocr-settings-cloud-row");

    // Clearing the key takes the selector away from the preset again.
    await row.getByRole("button", { name: "清除" }).click();
    await page.getByText("Mathpix 的 API key 已清除").waitFor();
    expect(secretLookup(service, "mathpix")).toBeNull();
    await expect(row.locator(".lr-ocr-chip")).toHaveText(["使用中", "未配置"]);
  });

  test("custom providers: the local MinerU with its key, a hashed identifier, delete", async ({ host, launch }) => {
    const service = await ocrKeyService(host);
    const { page, screenshot } = await launch();
    await openOcrSettings(page);
    const group = page.getByRole("region", { name: "自定义引擎" });
    await group.getByText("尚未添加自定义 OCR provider。").waitFor();

    // The local MinerU, pre-filled; its key goes under the identifier the backend returns.
    await group.getByRole("button", { name: "添加本地 MinerU" }).click();
    await expect(group.getByRole("textbox", { name: "名称" })).toHaveValue("本地 MinerU");
    await expect(group.getByRole("textbox", { name: "Base URL" })).toHaveValue("http://127.0.0.1:3000");
    await group.getByRole("textbox", { name: "API key" }).fill("local-key");
    await group.getByRole("button", { name: "保存", exact: true }).click();
    await page.getByText("已保存 OCR 引擎「本地 MinerU」").waitFor();
    await until(() => secretLookup(service, "custom:mineru"), "the local key");
    expect(secretLookup(service, "custom:mineru")).toBe("local-key");
    expect(readJson(customFile(host))).toEqual([
      { name: "本地 MinerU", ident: "custom:mineru", base_url: "http://127.0.0.1:3000", api_format: "mineru_compatible" },
    ]);

    // A name with non-ASCII letters: the backend's hashed identifier, the address normalised.
    await group.getByRole("button", { name: "+ 添加自定义 Provider" }).click();
    const save = group.getByRole("button", { name: "保存", exact: true });
    await expect(save).toBeDisabled();
    await group.getByRole("textbox", { name: "名称" }).fill(" 物理 OCR ");
    await group.getByRole("textbox", { name: "Base URL" }).fill("https://ocr.school.test/ ");
    await group.getByRole("combobox", { name: "格式" }).selectOption({ label: "Mathpix" });
    await save.click();
    await page.getByText("已保存 OCR 引擎「物理 OCR」").waitFor();
    await expect(group.locator(".lr-ocr-row")).toHaveCount(2);
    expect(readJson(customFile(host))[1]).toEqual({
      name: "物理 OCR",
      ident: "custom:ocr-8e14c517",
      base_url: "https://ocr.school.test",
      api_format: "mathpix",
    });
    expect(secretLookup(service, "custom:ocr-8e14c517")).toBeNull();
    await expect(group.locator('.lr-ocr-row[data-ident="custom:ocr-8e14c517"]')).toContainText("https://ocr.school.test · Mathpix");

    // A refused save keeps the form open with the backend's text.
    await group.getByRole("button", { name: "+ 添加自定义 Provider" }).click();
    await group.getByRole("textbox", { name: "名称" }).fill("custom");
    await group.getByRole("textbox", { name: "Base URL" }).fill("http://x.test");
    await group.getByRole("button", { name: "保存", exact: true }).click();
    await page.getByText("保存 OCR provider 失败：OCR custom provider name `Custom` 是保留名称").waitFor();
    await group.getByRole("button", { name: "取消" }).click();

    // The local one becomes the current engine.
    await group.getByRole("radio", { name: "本地 MinerU 设为当前引擎" }).click();
    await page.getByText("已切换到 本地 MinerU").waitFor();
    await until(() => existsSync(settingsFile(host)), "the settings file");
    expect(readJson(settingsFile(host))).toEqual({ active_provider: { kind: "custom", name: "本地 MinerU" } });
    await expect(group.locator('.lr-ocr-row[data-ident="custom:mineru"] .lr-ocr-chip')).toHaveText(["使用中"]);
    await screenshot("ocr-settings-custom-providers");

    // Delete removes the entry and its key.
    await group.locator('.lr-ocr-row[data-ident="custom:mineru"]').getByRole("button", { name: "删除" }).click();
    await page.getByText("已删除 OCR 引擎「本地 MinerU」").waitFor();
    await expect(group.locator(".lr-ocr-row")).toHaveCount(1);
    expect(readJson(customFile(host)).map((c: { ident: string }) => c.ident)).toEqual(["custom:ocr-8e14c517"]);
    expect(secretLookup(service, "custom:mineru")).toBeNull();
  });

  test("a settings file naming a removed engine is reported once and rewritten", async ({ host, launch }) => {
    mkdirSync(join(host.library, ".index"), { recursive: true });
    writeFileSync(settingsFile(host), JSON.stringify({ active_provider: { kind: "tesseract" } }));
    const { page } = await launch();
    await openOcrSettings(page);
    await page.getByText("你之前选用的 OCR 引擎（Tesseract 本地）已下线，已自动切换回默认引擎").waitFor();
    expect(readFileSync(settingsFile(host), "utf8")).toBe('{\n  "active_provider": null\n}');
    await expect(page.locator(".lr-ocr-chip", { hasText: "使用中" })).toHaveCount(0);
  });
});
