import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { catalogue, changeLanguage, exists, initCatalogue, translate, translator } from "./catalogue";
import { formatDuration, formatNumber } from "./format";
import en from "./en";
import zhCN from "./zh-CN";

beforeAll(() => {
  initCatalogue("zh-CN");
  // Keys that only these tests use: an empty Chinese text and plural forms.
  catalogue().addResourceBundle("zh-CN", "settings", { probe: { empty: "" } }, true);
  catalogue().addResourceBundle("en", "settings", { probe: { empty: "English text" } }, true);
  catalogue().addResourceBundle(
    "en",
    "library",
    { probe: { files_one: "{{count}} file", files_other: "{{count}} files" } },
    true,
  );
  catalogue().addResourceBundle("zh-CN", "library", { probe: { files: "{{count}} 个文件" } }, true);
  catalogue().addResourceBundle(
    "zh-CN",
    "exam",
    { probe: { pages: "基础 {{count}}", pages_other: "共 {{count}} 页" } },
    true,
  );
});

afterEach(async () => {
  vi.restoreAllMocks();
  await changeLanguage("zh-CN");
});

describe("lookup", () => {
  it.each([
    ["errors:cmd.io", {}, "操作失败，请检查路径或权限"],
    ["action.retry", {}, "重试"],
    ["common:sheet.right", {}, "题目详情"],
    ["SharedTerms:knowledgePoint", {}, "知识点"],
    ["errors:panic", { message: "boom" }, "程序发生了一个未预期的错误：boom"],
    ["errors:ui.notificationsCount", { count: 3 }, "错误通知 3"],
    ["settings:probe.empty", {}, "English text"],
  ])("%s", (key, options, text) => {
    expect(translate(key, options)).toBe(text);
  });

  it("falls back to the key or the default value, with one warning per lookup", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(translate("errors:nope.nothing")).toBe("errors:nope.nothing");
    expect(translate("errors:nope.nothing", { defaultValue: "默认" })).toBe("默认");
    expect(warn.mock.calls).toEqual([["[i18n] missing key: errors:nope.nothing"], ["[i18n] missing key: errors:nope.nothing"]]);
  });

  it("binds an accessor to ordered namespaces", () => {
    const t = translator(["library", "common"]);
    expect(t("inspectorEmpty.questionTitle")).toBe("未选中题目");
    expect(t("sidebar.all")).toBe("全部");
  });

  it("tells whether a key has a text in either language", () => {
    expect(exists("errors:cmd.io")).toBe(true);
    expect(exists("errors:cmd.notLibraryRoot")).toBe(false);
    expect(exists("settings:probe.empty")).toBe(true);
  });

  it("inserts values without escaping", () => {
    expect(translate("errors:panic", { message: "<b>&" })).toBe("程序发生了一个未预期的错误：<b>&");
  });
});

describe("plurals", () => {
  it.each([
    ["en", 0, "0 files"],
    ["en", 1, "1 file"],
    ["en", 2, "2 files"],
    ["zh-CN", 1, "1 个文件"],
    ["zh-CN", 2, "2 个文件"],
  ] as const)("%s with count %d", async (language, count, text) => {
    await changeLanguage(language);
    expect(translate("library:probe.files", { count })).toBe(text);
  });

  it("Chinese takes the _other form when there is one", () => {
    expect(translate("exam:probe.pages", { count: 1 })).toBe("共 1 页");
  });

  it("switches every text with the language", async () => {
    await changeLanguage("en");
    expect(translate("errors:unknown")).toBe("An unknown error occurred. Please retry or contact support.");
    await changeLanguage("zh-CN");
    expect(translate("errors:unknown")).toBe("发生未知错误，请重试或联系支持");
  });
});

describe("the two languages hold the same keys", () => {
  const paths = (o: object, prefix = ""): string[] =>
    Object.entries(o).flatMap(([k, v]) =>
      typeof v === "object" ? paths(v, `${prefix}${k}.`) : [`${prefix}${k}`.replace(/_(one|other)$/, "")],
    );
  it.each(Object.keys(zhCN))("%s", (ns) => {
    const z = new Set(paths((zhCN as Record<string, object>)[ns]));
    const e = new Set(paths((en as Record<string, object>)[ns]));
    expect([...e].sort()).toEqual([...z].sort());
  });

  it("errors has 98 keys with texts in both", () => {
    expect(paths(zhCN.errors)).toHaveLength(98);
    expect(paths(zhCN.errors).every((k) => translate("errors:" + k, { message: "m", count: 1 }) !== "")).toBe(true);
  });
});

describe("formatters", () => {
  it.each([
    [0, "0:00"],
    [59, "0:59"],
    [187, "3:07"],
    [3600, "1:00:00"],
    [3729, "1:02:09"],
  ])("duration %d s", (s, text) => expect(formatDuration(s)).toBe(text));

  it("groups digits by language", () => {
    expect(formatNumber(1234567, {}, "en")).toBe("1,234,567");
    expect(formatNumber(1234567, {}, "zh-CN")).toBe("1,234,567");
  });
});
