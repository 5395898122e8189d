import { describe, expect, it } from "vitest";
import type { CloudClearOutcome } from "../../frame/wire";
import { translator } from "../../texts/catalogue";
import { bundleText, callLogText, clearOutcomeText, historyCells, localDateTime, plainFailure } from "./model";

const t = translator("settings");

describe("uploaded history rows", () => {
  // A time built in local time reads back as the same wall clock.
  const local = new Date(2025, 0, 5, 7, 8, 9).getTime();
  it.each([
    [{ a: 1, b: "x" }, '{"a":1,"b":"x"}'],
    [{}, "-"],
    [null, "-"],
    [[], "-"],
    [[1], "[1]"],
    ["text", '"text"'],
  ])("properties %j read %s", (properties, text) => {
    expect(historyCells({ id: 1, created_at: local, event: "app.start", properties })).toEqual({
      time: "2025-01-05 07:08:09",
      event: "app.start",
      properties: text,
    });
  });
  it("pads and keeps local midnight and year ends", () => {
    expect(localDateTime(new Date(1999, 11, 31, 23, 59, 59).getTime())).toBe("1999-12-31 23:59:59");
    expect(localDateTime(new Date(2026, 2, 1, 0, 0, 0).getTime())).toBe("2026-03-01 00:00:00");
    expect(localDateTime(Number.NaN)).toBe("-");
  });
});

describe("interface-call rows", () => {
  it.each([
    [{ source: "http_api", tool: "GET /v1/questions", status: "200", durationMs: 12 }, "http_api · GET /v1/questions 200 · 12ms"],
    [{ source: "mcp", tool: "search", status: "ok", durationMs: 0 }, "mcp · search ok · 0ms"],
  ])("%j", (row, text) => {
    expect(callLogText({ ts: 1, identity: "local", inputSummary: "", resultSummary: "", ...row })).toBe(text);
  });
});

describe("cloud clearing outcome", () => {
  const outcome = (o: Partial<CloudClearOutcome>): CloudClearOutcome => ({
    cloud_deleted: false,
    cloud_async: false,
    local_cleared: true,
    cloud_error: null,
    ...o,
  });
  it.each([
    [outcome({ cloud_deleted: true, cloud_async: true }), "success", "云端数据已排队等待服务清除，本地副本已清空，匿名 ID 已重置。"],
    [outcome({ cloud_error: "连接被拒绝" }), "warning", "本地已清空 + 匿名 ID 已重置，但云端清除失败：连接被拒绝"],
    [outcome({ cloud_error: null }), "warning", "本地已清空 + 匿名 ID 已重置，但云端清除失败：未知原因"],
    [outcome({ cloud_error: "  " }), "warning", "本地已清空 + 匿名 ID 已重置，但云端清除失败：未知原因"],
  ])("%j", (o, kind, text) => {
    expect(clearOutcomeText(o, t)).toEqual({ kind, text });
  });
});

describe("log bundle and failures", () => {
  it("fills both counts", () => {
    expect(bundleText({ entry_count: 1234, file_count: 3, bytes: 10, out_path: "/x.zip" }, t)).toBe(
      "已导出日志：1234 条日志，3 个文件（已脱敏）",
    );
  });
  it.each([
    ["写入失败", "写入失败"],
    [new Error("boom"), "boom"],
    [{ message: "m", code: "X" }, "m"],
    [{ code: "X" }, '{"code":"X"}'],
  ])("raw failure %j reads %s", (e, text) => {
    expect(plainFailure(e)).toBe(text);
  });
});
