import { beforeAll, describe, expect, it } from "vitest";
import { initCatalogue } from "../../texts/catalogue";
import { appendAnchors, baseName, mediaStatus, type IngestAttempt } from "./mediaImport";

beforeAll(() => initCatalogue("zh-CN"));

const ok = (fileName: string, placement = "entity", deduped = false): IngestAttempt => ({
  fileName,
  ok: true,
  result: { placement, logicalName: fileName, writtenAt: "/lib/items/q.q/assets/" + fileName, deduped, hash: null },
});
const fail = (fileName: string, error = "E-CMD-IO: 拒绝访问"): IngestAttempt => ({ fileName, ok: false, error });
const anchor = (name: string, where: string) => `% TODO 已导入媒体：${name}（${where}），放到正确位置后删掉本行`;

describe("appendAnchors", () => {
  it.each<[string, string, IngestAttempt[], string]>([
    ["a line after a text ending in a break", "body\n", [ok("a.png")], "body\n" + anchor("a.png", "存入本题文件夹")],
    ["a break first when the text lacks one", "body", [ok("a.png")], "body\n" + anchor("a.png", "存入本题文件夹")],
    [
      "one line per success, failures skipped",
      "body\n",
      [ok("a.png"), fail("b.mp4"), ok("c.mp3", "shared", true)],
      "body\n" + anchor("a.png", "存入本题文件夹") + "\n" + anchor("c.mp3", "存入共享媒体，与已有文件相同"),
    ],
    ["breaks in names become underscores", "x\n", [ok("a\nb\r\nc.png")], "x\n" + anchor("a_b_c.png", "存入本题文件夹")],
    ["nothing for failures only", "x", [fail("a.png")], "x"],
  ])("%s", (_, text, attempts, written) => expect(appendAnchors(text, attempts)).toBe(written));

  it("takes the base name of either separator", () => {
    expect([baseName("/home/t/图 1.png"), baseName("C:\\pics\\b.jpg"), baseName("c.gif")]).toEqual(["图 1.png", "b.jpg", "c.gif"]);
  });
});

describe("mediaStatus", () => {
  it.each<[string, IngestAttempt[], ReturnType<typeof mediaStatus>]>([
    ["all imported", [ok("a.png"), ok("b.png")], { tone: "ok", text: "已导入 2 个媒体，末尾已追加锚点注释" }],
    ["all failed with the first error", [fail("a.png", "坏文件"), fail("b.png")], { tone: "error", text: "全部 2 个媒体导入失败：坏文件" }],
    ["mixed names the first failure", [ok("a.png"), fail("b.png"), fail("c.png")], { tone: "warn", text: "已导入 1 个，2 个失败（首个失败：b.png）" }],
    ["nothing picked", [], null],
  ])("%s", (_, attempts, status) => expect(mediaStatus(attempts)).toEqual(status));
});
