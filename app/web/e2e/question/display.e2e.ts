// The question display's rich blocks and players on the real backend: a
// table typeset to a picture, a broken block with its diagnostics, and a
// sound and a video played from the media server.
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { describe } from "vitest";
import { BUDGET, testLimit } from "../harness/budgets";
import { expect, test, until } from "../harness/fixture";
import { REPO, SAMPLE_LIBRARY } from "../harness/host";

const question = (id: string, body: string, meta = "") =>
  `%%LORVIX-META v=0.1\n%% id: ${id}\n%% type: 解答题\n%% subject: 数学\n%% chapter: 函数\n${meta}%%END-META\n\n\\begin{question}\n${body}\n\\end{question}\n`;

// A second of a drawn canvas, recorded as WebM by the browser itself.
async function recordVideo(browser: Browser): Promise<Buffer> {
  const context = await browser.newContext();
  const page = await context.newPage();
  const base64 = await page.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 160;
    canvas.height = 120;
    const g = canvas.getContext("2d")!;
    const stream = canvas.captureStream(25);
    const recorder = new MediaRecorder(stream, { mimeType: "video/webm;codecs=vp8" });
    const chunks: Blob[] = [];
    recorder.ondataavailable = (e) => chunks.push(e.data);
    const done = new Promise((ok) => (recorder.onstop = ok));
    recorder.start();
    for (let i = 0; i < 30; i++) {
      g.fillStyle = `hsl(${i * 12}, 70%, 50%)`;
      g.fillRect(0, 0, 160, 120);
      await new Promise((r) => setTimeout(r, 40));
    }
    recorder.stop();
    await done;
    const bytes = new Uint8Array(await new Blob(chunks, { type: "video/webm" }).arrayBuffer());
    let text = "";
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text);
  });
  await context.close();
  return Buffer.from(base64, "base64");
}

describe("question display", () => {
  test("rich blocks are typeset, broken ones explained; sound and video play from the media server", async ({
    host,
    launch,
    browser,
  }) => {
    const add = (id: string, text: string) => {
      mkdirSync(join(host.library, "items", `${id}.q`, "assets"), { recursive: true });
      writeFileSync(join(host.library, "items", `${id}.q`, "source.lrq"), text);
    };
    add("zz-rich-ok", question("zz-rich-ok", "见表：\n\\begin{tabular}{|c|c|}\n\\hline\n甲 & 乙 \\\\\n\\hline\n\\end{tabular}"));
    add("zz-rich-bad", question("zz-rich-bad", "\\begin{tikzpicture}\n\\nosuchmacrohere\n\\end{tikzpicture}"));
    add("zz-av", question("zz-av", "听音频并观看视频。", "%% media: [tone.wav, clip.webm]\n"));
    copyFileSync(join(SAMPLE_LIBRARY, "shared/media/90/900dcfd199ce.wav"), join(host.library, "items/zz-av.q/assets/tone.wav"));
    writeFileSync(join(host.library, "items/zz-av.q/assets/clip.webm"), await recordVideo(browser));
    // Inside the library, which the asset protocol serves; the template is the exam class's own.
    const cache = join(host.library, "tex-cache");
    mkdirSync(cache);
    const template = join(REPO, "resources/exam-zh/default");

    const app = await launch({ storage: { "lr-tex-cache": JSON.stringify(cache), "lr-tex-template": JSON.stringify(template) } });
    const { page } = app;
    await page.getByRole("searchbox").fill("zz-");
    const card = (id: string) => page.locator(`.lr-card[data-qid="${id}"]`);
    await card("zz-av").waitFor();

    const rich = card("zz-rich-ok").locator("img.lr-q-rich");
    await rich.waitFor({ timeout: BUDGET.texCompile });
    await until(() => rich.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0), "the typeset table");

    const failed = card("zz-rich-bad").locator(".lr-q-rich-failed");
    await failed.waitFor({ timeout: BUDGET.texCompile });
    await expect(failed).toContainText("富块渲染失败");
    await expect(failed.locator("li").first()).toContainText(/^(行 \d+|文件级)/);
    await expect(card("zz-rich-bad").locator(".lr-q-rich-text")).toContainText("\\nosuchmacrohere");

    for (const tag of ["audio", "video"] as const) {
      const player = card("zz-av").locator(tag);
      await player.waitFor();
      expect(await player.getAttribute("src")).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/api\/media\/zz-av\//);
      await player.evaluate((m: HTMLMediaElement) => {
        m.muted = true;
        return m.play();
      });
      await until(() => player.evaluate((m: HTMLMediaElement) => m.currentTime > 0 && !m.error), `${tag} playing`, 20_000);
    }
    expect(await card("zz-av").locator("video").evaluate((v: HTMLVideoElement) => [v.videoWidth, v.videoHeight])).toEqual([160, 120]);
    // The page's policy lets the players reach the media server.
    expect(JSON.stringify(await host.get("csp-reports"))).not.toContain("media-src");
    await app.screenshot("question-rich-media-1280");
  }, testLimit(BUDGET.texCompile, BUDGET.texCompile));
});
