// The web import's extractor script in chromium: each page is served under
// its address by the browser context itself (nothing leaves the machine),
// with a recording bridge in place of the shell's and the source address set
// as the hidden window sets it; the script's reported result is compared.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { describe } from "vitest";
import { expect, test, until } from "../harness/fixture";
import { REPO } from "../harness/host";

const EXTRACTOR = readFileSync(join(REPO, "app/import_web/extractor.js"), "utf8");

interface Reported {
  event: string;
  payload: { label: string; payload: { text: string; images: { url: string; filename: string }[]; title: string } };
}

// The page `html` served at `address`, extracted as if fetched from `source`.
async function extract(
  browser: Browser,
  html: string,
  options: { address?: string; source?: string; before?: string } = {},
): Promise<Reported> {
  const address = options.address ?? "http://pages.test/lesson.html";
  const context = await browser.newContext();
  try {
    await context.route("**/*", (route) =>
      route.request().url() === address
        ? route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html })
        : route.abort(),
    );
    const page = await context.newPage();
    await page.addInitScript(() => {
      (globalThis as Record<string, unknown>).__LORVIX_BRIDGE__ = {
        metadata: { windowLabel: "import-web-test" },
        emit: (event: string, payload: unknown) => {
          (globalThis as Record<string, unknown>).__reported = { event, payload };
          return Promise.resolve();
        },
      };
    });
    if (options.before) await page.addInitScript(options.before);
    await page.addInitScript(
      `globalThis.__LORVIX_IMPORT_SOURCE_URL__ = ${JSON.stringify(options.source ?? address)};\n${EXTRACTOR}`,
    );
    await page.goto(address);
    return (await until(
      () => page.evaluate(() => (globalThis as Record<string, unknown>).__reported ?? null),
      "the extractor's result",
    )) as Reported;
  } finally {
    await context.close();
  }
}

describe("web import extractor", () => {
  test("main container, formulas, noise and text", async ({ browser }) => {
    const cases: { name: string; html: string; text: string }[] = [
      {
        name: "the first selector with text wins over the body",
        html: "<body><div>外面</div><main> </main><div class='content'>正文 <b>一</b></div><article>文章</article></body>",
        text: "文章",
      },
      {
        name: "by text density: 500/401 loses to 200/1",
        html: `<body><div>${"字".repeat(100)}<a>${"链".repeat(400)}</a></div><div>${"题".repeat(200)}</div><nav>${"导".repeat(900)}</nav></body>`,
        text: "题".repeat(200),
      },
      {
        name: "MathJax 2 display formula, before the scripts go",
        html: '<article>解 <script type="math/tex; mode=display"> x^2 </script> 得</article>',
        text: "解 $x^2$ 得",
      },
      {
        name: "KaTeX by its annotation, the visual copy dropped",
        html: '<article>求 <span class="katex"><span class="katex-mathml"><math><semantics><mrow></mrow><annotation encoding="application/x-tex">a+b</annotation></semantics></math></span><span class="katex-html">a+b</span></span>。</article>',
        text: "求 $a+b$。",
      },
      {
        name: "MathJax 3 by its annotation; one without TeX stays",
        html: '<article><mjx-container><mjx-assistive-mml><math><annotation encoding="application/x-tex">\\frac12</annotation></math></mjx-assistive-mml></mjx-container> 与 <mjx-container>原样</mjx-container></article>',
        text: "$\\frac12$ 与 原样",
      },
      {
        name: "noise removed, spaces collapsed, blank lines folded",
        html: "<article>\n\n  第一行 \t\u00a0 有空白\n<nav>导航</nav><form>表单</form><button>按钮</button>\n\n\n<aside>旁</aside>第二行<style>p{}</style><noscript>无</noscript>\n\n</article>",
        text: "第一行 有空白\n\n第二行",
      },
    ];
    for (const c of cases) {
      const r = await extract(browser, `<!doctype html><html><head><title>  标题  </title></head>${c.html}</html>`);
      expect(r?.event, c.name).toBe("import-web-result");
      expect(r?.payload.label, c.name).toBe("import-web-test");
      expect(r?.payload.payload.text, c.name).toBe(c.text);
      expect(r?.payload.payload.title, c.name).toBe("标题");
    }
  });

  test("pictures become placeholders with their resolved addresses", async ({ browser }) => {
    const html =
      '<article>甲<img src=" a/b/c.png?x=1 ">乙<img src="">丙<img src="https://site.test/">丁<img src="/p/.hidden">' +
      '<img src="x/c.png#f"><img data-src="lazy.png"></article>';
    // Fetched after a redirect: relative addresses resolve against the final page.
    const r = await extract(browser, html, { source: "http://other.test/x/page.html" });
    const p = r!.payload.payload;
    expect(p.images).toEqual([
      { url: "http://other.test/x/a/b/c.png?x=1", filename: "c.png" },
      { url: "https://site.test/", filename: "image-2.png" },
      { url: "http://other.test/p/.hidden", filename: "image-3.png" },
      { url: "http://other.test/x/x/c.png#f", filename: "c.png" },
    ]);
    // Only src is read: an empty one and a lazy-loading one are dropped and not counted.
    expect(p.text).toBe("甲[图片: c.png]乙丙[图片: image-2.png]丁[图片: image-3.png][图片: c.png]");
    expect(p.title).toBe("");
  });

  test("a failing extraction still reports, with an empty result", async ({ browser }) => {
    const broken = await extract(browser, "<article>正文</article>", {
      before: "Object.defineProperty(Document.prototype, 'title', { get() { throw new Error('boom'); } });",
    });
    expect(broken?.payload.payload).toEqual({ text: "", images: [], title: "" });
  });
});
