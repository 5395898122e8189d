import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { changeLanguage, initCatalogue } from "../texts/catalogue";
import { analyticsCodeKind, errorCode, errorMessage, errorText, failureParts, recordedFailure, sameCode, toAppError, type AppError } from "./errors";
import { ErrorStore, STORE_LIMIT } from "./errorStore";
import { channelOf } from "./report";

beforeAll(() => initCatalogue("zh-CN"));
afterEach(() => changeLanguage("zh-CN"));

describe("recordedFailure", () => {
  it.each<[string, string, string]>([
    ["a batch's coded text", "E-CMD-IMPORT-LINT: id `x` 已存在于题库", "id `x` 已存在于题库"],
    ["a bracketed code", "[E_CMD_IO] 写入失败", "写入失败"],
    ["a text without a code", "入库前校验未通过：缺少答案", "入库前校验未通过：缺少答案"],
    ["the system's words after the code", "E-CMD-IO: 读 a.lrq 失败：No such file or directory（系统错误 2）", "读 a.lrq 失败：文件或文件夹不存在（系统错误 2）"],
  ])("%s", (_, text, shown) => expect(recordedFailure(text)).toBe(shown));
});

describe("errorMessage", () => {
  it.each<[string, unknown, string]>([
    ["a string unchanged", "[E_CMD_PARSE] 解析失败", "[E_CMD_PARSE] 解析失败"],
    ["the detail", { code: "E-CMD-IO", detail: "磁盘只读" }, "磁盘只读"],
    ["the code when the detail is empty", { code: "E-CMD-IO", detail: "" }, "E-CMD-IO"],
    ["a script error's message", new Error("boom"), "boom"],
    ["other objects as JSON", { kind: "x" }, '{"kind":"x"}'],
    ["numbers as JSON", 42, "42"],
    ["undefined as text", undefined, "undefined"],
  ])("%s", (_, value, text) => expect(errorMessage(value)).toBe(text));

  it.each<[string, unknown, string]>([
    ["a read-only file system", { detail: "建 .index 目录失败：Read-only file system（系统错误 30）" }, "建 .index 目录失败：文件系统是只读的，不能写入（系统错误 30）"],
    ["a missing file inside a sentence", "E-CMD-IO: 读 a.lrq 失败：No such file or directory（系统错误 2）", "E-CMD-IO: 读 a.lrq 失败：文件或文件夹不存在（系统错误 2）"],
    ["a port in use", { detail: "绑定 127.0.0.1:8787 失败：Address already in use（系统错误 98）" }, "绑定 127.0.0.1:8787 失败：端口已被占用（系统错误 98）"],
    ["an error number without a text of ours", "失败：Exec format error（系统错误 8）", "失败：系统错误 8"],
    ["a text kept from an older version", "读 a.lrq 失败：No such file or directory (os error 2)", "读 a.lrq 失败：文件或文件夹不存在（系统错误 2）"],
    ["a system error the backend put in a sentence", "暂存区不跟随链接（系统错误 20：Not a directory）", "暂存区不跟随链接（路径中有一段不是文件夹，系统错误 20）"],
    ["a system error in a sentence without a text of ours", "失败（系统错误 8：Exec format error）", "失败（系统错误 8：Exec format error）"],
    ["SQLite's own words", { detail: "unable to open database file" }, "无法打开数据库文件（所在文件夹可能是只读的，或没有写入权限）"],
    ["a locked database", new Error("写入失败：database is locked"), "写入失败：数据库正被占用，请稍后重试"],
  ])("raw system text in Chinese: %s", (_, value, text) => expect(errorMessage(value)).toBe(text));

  it("in English the system's causes read as sentences of ours, without the raw error number", async () => {
    await changeLanguage("en");
    expect(errorMessage({ detail: "建 .index 目录失败：Read-only file system（系统错误 30）" })).toBe(
      "建 .index 目录失败：the file system is read-only (system error 30)",
    );
  });
});

describe("failureParts", () => {
  const web = { kind: "command", code: "E-CMD-IMPORT-WEB_FETCH", messageKey: "errors.legacy.cmd_import_web_fetch", detail: "抓取网页失败：Could not resolve host: x.test" };
  it.each<[string, unknown, string, string | undefined]>([
    ["a library's English: our words by the code, the text behind 详情", web, "无法取回这个网页，请检查网络连接和网址", "E-CMD-IMPORT-WEB_FETCH: 抓取网页失败：Could not resolve host: x.test"],
    ["a coded text string", "E-CMD-IMPORT-WORD_PARSE: 不是有效的 .docx（zip 打开失败）：Not a zip archive", "这个 Word 文件读不出来：它可能已损坏，或不是 .docx 格式（可在 Word 中另存为 .docx 后重试）", "E-CMD-IMPORT-WORD_PARSE: 不是有效的 .docx（zip 打开失败）：Not a zip archive"],
    ["a code of no words of ours: its message key's", { kind: "command", code: "E-CMD-IO", messageKey: "errors.cmd.io", detail: "open failed: Permission was denied here" }, "操作失败，请检查路径或权限", "E-CMD-IO: open failed: Permission was denied here"],
    ["nothing known: the plain words", "odd: Something went badly wrong", "操作没有完成", "odd: Something went badly wrong"],
    ["a Chinese text stays as it is", { code: "E-CMD-IMPORT-WEB_FETCH", detail: "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接" }, "拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接", undefined],
    ["names of services are no sentence", "请先在设置中填写 MinerU SaaS 的 API key", "请先在设置中填写 MinerU SaaS 的 API key", undefined],
  ])("%s", (_, value, text, detail) => expect(failureParts(value)).toEqual(detail === undefined ? { text } : { text, detail }));

  it("in English the text is shown as it is", async () => {
    await changeLanguage("en");
    expect(failureParts(web)).toEqual({ text: "抓取网页失败：Could not resolve host: x.test" });
  });
});

describe("errorCode and sameCode", () => {
  it.each<[unknown, string | undefined]>([
    ["[E_CMD_PARSE] 解析失败", "E_CMD_PARSE"],
    ["E-CMD-IO: 拒绝访问", "E-CMD-IO"],
    [new Error("E-LIB-DIR-NOT-EMPTY oops"), "E-LIB-DIR-NOT-EMPTY"],
    ["解析失败", undefined],
    ["[e_lower] x", undefined],
    [{ code: "E-CMD-IO" }, "E-CMD-IO"],
    [{ detail: "x" }, undefined],
    [null, undefined],
  ])("%j → %s", (value, code) => expect(errorCode(value)).toBe(code));

  it.each<[string | undefined, string, boolean]>([
    ["E_CMD_PARSE", "E-CMD-PARSE", true],
    ["E-CMD-PARSE", "E_CMD_PARSE", true],
    ["E-CMD-IO", "E-CMD-PARSE", false],
    [undefined, "E-CMD-IO", false],
    ["", "", false],
  ])("sameCode(%s, %s)", (a, b, same) => expect(sameCode(a, b)).toBe(same));
});

describe("toAppError", () => {
  it.each(["command", "external", "lint", "backgroundTask", "fileEvent", "panic"])("keeps kind %s", (kind) => {
    expect(toAppError({ kind }).kind).toBe(kind);
  });
  it.each<unknown>(["text", { kind: "other" }, { code: "E-X" }, [1], null, new Error("x")])("%j is unknown", (v) => {
    expect(toAppError(v)).toEqual({ kind: "unknown", raw: v });
  });
});

describe("the code and kind that a failed call records", () => {
  it.each<[unknown, { code: string; kind: string }]>([
    [new Error("invalid args: E-CMD-IO happened"), { code: "E-CMD-IO", kind: "error" }],
    [new Error("no code"), { code: "unknown", kind: "error" }],
    [{ kind: "command", code: "E-CMD-IO" }, { code: "E-CMD-IO", kind: "command" }],
    [{ kind: "lint", rule: "V-META" }, { code: "V-META", kind: "lint" }],
    [{ code: 5 }, { code: "unknown", kind: "unknown" }],
    ["Command nope not found", { code: "unknown", kind: "string" }],
    ["[E_CMD_PARSE] V-META-ID broken", { code: "V-META-ID", kind: "string" }],
    [7, { code: "unknown", kind: "unknown" }],
  ])("%j", (value, expected) => expect(analyticsCodeKind(value)).toEqual(expected));
});

describe("errorText and channels", () => {
  const command = (messageKey: string, detail = "后端的说明"): AppError => ({
    kind: "command",
    code: "E-CMD-X",
    messageKey,
    detail,
  });
  it.each<[string, AppError, string, string]>([
    ["a catalogue key", command("errors.cmd.io"), "操作失败，请检查路径或权限", "The operation failed. Please check the path or permissions."],
    ["a key the catalogue lacks", command("errors.cmd.notLibraryRoot"), "后端的说明", "An unknown error occurred. Please retry or contact support."],
    ["a missing key without detail", command("errors.cmd.notLibraryRoot", ""), "发生未知错误，请重试或联系支持", "An unknown error occurred. Please retry or contact support."],
    ["a file event by its name", { kind: "fileEvent", event: "diskFull", severity: "error", detail: "" }, "磁盘空间不足，请清理后重试", "The disk is full. Please free some space and retry."],
    ["a lint finding without key", { kind: "lint", rule: "V-META", file: "a.lrq", line: 3, messageKey: "errors.lint.nope", severity: "error" }, "a.lrq:3 V-META", "a.lrq:3 V-META"],
    ["a panic", { kind: "panic", message: "boom" }, "程序发生了一个未预期的错误：boom", "An unexpected error occurred: boom"],
    ["anything else", { kind: "unknown", raw: "x" }, "发生未知错误，请重试或联系支持", "An unknown error occurred. Please retry or contact support."],
  ])("%s", async (_, error, zh, english) => {
    expect(errorText(error)).toBe(zh);
    await changeLanguage("en");
    expect(errorText(error)).toBe(english);
  });

  it.each<[AppError, string | null]>([
    [command("errors.cmd.io"), "diagnostic"],
    [{ kind: "external", code: "E-EXT", messageKey: "", detail: "", retryable: true }, "diagnostic"],
    [{ kind: "lint", rule: "V", file: "f", line: 1, messageKey: "", severity: "warn" }, "problem"],
    [{ kind: "backgroundTask", messageKey: "", detail: "" }, "notification"],
    [{ kind: "fileEvent", event: "diskFull", severity: "error", detail: "" }, "blocking"],
    [{ kind: "fileEvent", event: "corruptLibrary", severity: "error", detail: "" }, "blocking"],
    [{ kind: "fileEvent", event: "diskFull", severity: "warn", detail: "" }, "notification"],
    [{ kind: "fileEvent", event: "locked", severity: "error", detail: "" }, "notification"],
    [{ kind: "panic", message: "" }, "blocking"],
    [{ kind: "unknown", raw: 1 }, null],
  ])("%j goes to %s", (error, channel) => expect(channelOf(error)).toBe(channel));
});

describe("the error store", () => {
  it("keeps the newest 1,000 and numbers ids per page", () => {
    const store = new ErrorStore(() => 1700000000000);
    for (let i = 0; i < STORE_LIMIT + 1; i++) store.add("notification", { kind: "panic", message: String(i) });
    const entries = store.current();
    expect(entries).toHaveLength(1000);
    expect(entries[0].error).toEqual({ kind: "panic", message: "1" });
    expect(entries[999].id).toBe("error-1700000000000-1000");
  });

  it("tells subscribers at once and after every change; marks read by id", () => {
    const store = new ErrorStore();
    const seen: number[] = [];
    const stop = store.subscribe((e) => seen.push(e.length));
    const a = store.add("problem", { kind: "unknown", raw: 1 });
    store.add("problem", { kind: "unknown", raw: 2 });
    store.markRead([a.id]);
    expect(store.current().map((e) => e.read)).toEqual([true, false]);
    store.markRead();
    store.markRead();
    stop();
    store.clear();
    expect(seen).toEqual([0, 1, 2, 2, 2]);
  });
});
