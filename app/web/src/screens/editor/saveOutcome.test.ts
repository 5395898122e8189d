import { beforeAll, describe, expect, it } from "vitest";
import { initCatalogue } from "../../texts/catalogue";
import { saveErrorText, saveStatus } from "./saveOutcome";

beforeAll(() => initCatalogue("zh-CN"));

describe("saveStatus", () => {
  const ids = (n: number) => Array.from({ length: n }, (_, i) => `q${i + 1}`);
  it.each<[string, number, string[], string]>([
    ["clean", 0, [], "已保存"],
    ["skipped questions", 2, [], "已保存，但同文件 2 题缺 META id 未入索引；跑 lorvix-lint 补齐。"],
    ["five duplicates all listed", 0, ids(5), "已保存，但内容与 q1、q2、q3、q4、q5 完全重复。"],
    ["seven duplicates cut to five", 0, ids(7), "已保存，但内容与 q1、q2、q3、q4、q5 等 7 题 完全重复。"],
    ["both notes", 1, ["q9"], "已保存，但同文件 1 题缺 META id 未入索引；跑 lorvix-lint 补齐；内容与 q9 完全重复。"],
    ["rewritten by a plugin", 0, [], "已保存，但插件改写了保存的内容，编辑器里显示的是保存下来的文本。"],
    ["rewritten, with a note", 1, [], "已保存，但插件改写了保存的内容，编辑器里显示的是保存下来的文本；同文件 1 题缺 META id 未入索引；跑 lorvix-lint 补齐。"],
  ])("%s", (name, skipped, duplicateOf, text) => {
    const outcome = { id: "q0", file: "q0.lrq", backupPath: null, reindexed: true, skipped, duplicateOf };
    const status = saveStatus(outcome, name.startsWith("rewritten"));
    expect(status).toEqual({ tone: text === "已保存" ? "ok" : "warn", text });
  });
});

describe("saveErrorText", () => {
  it.each<[string, unknown, string]>([
    ["lint refusal", { kind: "command", code: "E-FILE-LINT", detail: "L001 第 3 行缺少 END-META" }, "保存被拒：L001 第 3 行缺少 END-META"],
    ["missing id in a plain text", "E-FILE-MISSINGID: 缺少 id", "保存被拒：缺少 id"],
    ["disk full", { kind: "fileEvent", code: "E-FILE-DISKFULL", detail: "/x" }, "磁盘空间不足，清理后重试。"],
    ["locked", { code: "E-FILE-LOCKED", detail: "" }, "文件被占用或权限不足。"],
    ["write failed", "E-FILE-WRITE: rename", "写入失败，请检查磁盘与权限。"],
    ["not UTF-8", { code: "E-FILE-INVALID-UTF8", detail: "a.tex" }, "文件含非 UTF-8 字节（可能是 GBK 或冲突标记），请先用文本编辑器转码为 UTF-8 再保存。"],
    ["io", { code: "E-CMD-IO", detail: "只读文件系统" }, "操作失败：只读文件系统"],
    [
      "a read-only library, as every write says it",
      { kind: "command", code: "E-CMD-LIBRARY-READ-ONLY", messageKey: "errors.cmd.libraryReadOnly", detail: "题库所在的磁盘或共享是只读的，不能在这里导入、整理或保存：/lib" },
      "题库所在的磁盘或共享是只读的，不能在这里导入、整理或保存",
    ],
    ["other codes as they are", { code: "E-LIB-GONE", detail: "x" }, "E-LIB-GONE: x"],
    ["a message", new Error("网络断开"), "网络断开"],
    ["absent", undefined, "未知错误"],
  ])("%s", (_, error, text) => expect(saveErrorText(error)).toBe(text));
});
