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
// Pages written by pandoc and LibreOffice from one worksheet (see make-pages.sh there).
const worksheet = (form: string) => readFileSync(join(REPO, `tests/fixtures/web/worksheet-${form}.html`), "utf8");

// The worksheet as its TeX says it: the same from every page that keeps the TeX.
const WORKSHEET_TEX = String.raw`一、选择题
1. 已知集合 $A=\{x \mid x^2-3x+2\le 0\}$，则 $A$ 中元素的个数为（ ）
A. 1　　B. 2　　C. 3　　D. 无数个
2. 函数 $f(x)=\frac{1}{\sqrt{x-1}}$ 的定义域是（ ）
A. $(1,+\infty)$　　B. $[1,+\infty)$　　C. $(-\infty,1)$　　D. $\mathbb{R}$
3. 若 $\log_2 a=3$，且 $x_1^2+x_2^2=10$，则 $a$ 等于（ ）
二、填空题
4. 计算：$\sqrt[3]{8}+\left(\frac{1}{2}\right)^{-1}=$ ______。
5. 方程组 $\begin{cases} x+y=1 \\ x-y=3 \end{cases}$ 的解为 ______。
6. 行列式 $\begin{vmatrix} 2 & -1 \\ 3 & 4 \end{vmatrix}$ 的值为 ______。
三、解答题
7. 某班一次测验的成绩如下表，求平均分 $\bar{x}$。
分数 | 90 | 80 | 70
人数 | 5 | 12 | 3
8. 已知 $S_{\text{三角形}}=\frac12 ab\sin C$，$a=2$，$b=3$，$C=60^\circ$，求 $S$；再计算 $\int_0^1 x^2\,dx .$`;

// pandoc's own rendering in HTML, read back as TeX: the lines of the
// formulas it rendered; where it could not render, it kept the TeX.
const WORKSHEET_PLAIN = ((lines) => {
  const rendered: Record<number, string> = {
    1: String.raw`1. 已知集合 $A = \{x \mid x^{2} - 3x + 2 \le 0\}$，则 $A$ 中元素的个数为（ ）`,
    4: String.raw`A. $(1,+\infty)$　　B. $[1, + \infty)$　　C. $(-\infty,1)$　　D. $\mathbb{R}$`,
    5: String.raw`3. 若 $\log_{2}a = 3$，且 $x_{1}^{2} + x_{2}^{2} = 10$，则 $a$ 等于（ ）`,
    14: String.raw`8. 已知 $S_{\text{三角形}}=\frac12 ab\sin C$，$a = 2$，$b = 3$，$C = 60^{\circ}$，求 $S$；再计算 $\int_{0}^{1}x^{2} dx.$`,
  };
  return lines.map((line, i) => rendered[i] ?? line).join("\n");
})(WORKSHEET_TEX.split("\n"));

// LibreOffice Math's own trees, written as TeX; what its import of the
// worksheet lost (the set R, the bar, the determinant's right bar, a
// formula it could not read, shown as nothing) stays lost.
const WORKSHEET_STARMATH = String.raw`一、选择题
1. 已知集合 $A=\{x\mid x^{2}-3x+2\le0\}$，则 $A$ 中元素的个数为（ ）
A. 1　　B. 2　　C. 3　　D. 无数个
2. 函数 $f\left(x\right)=\frac{1}{\sqrt{x-1}}$ 的定义域是（ ）
A. $\left(1,+\infty\right)$　　B. 　　C. $\left(-\infty,1\right)$　　D. $R$
3. 若 $\log_{2}a=3$，且 $x_{1}^{2}+x_{2}^{2}=10$，则 $a$ 等于（ ）
二、填空题
4. 计算：$\sqrt[3]{8}+\left(\frac{1}{2}\right)^{-1}=$ ______。
5. 方程组 $\left\{\begin{matrix}x+y=1 \\ x-y=3\end{matrix}\right)$ 的解为 ______。
6. 行列式 $\mid\begin{matrix}2 & -1 \\ 3 & 4\end{matrix}$ 的值为 ______。
三、解答题
7. 某班一次测验的成绩如下表，求平均分 $\acute{x}$。
分数 | 90 | 80 | 70
人数 | 5 | 12 | 3
8. 已知 $S_{\text{三角形}}=\frac{1}{2}ab\sin C$，$a=2$，$b=3$，$C=60^{\circ}$，求 $S$；再计算 $\int_{0}^{1}x^{2}dx.$`;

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
        html: "<article>\n\n  第一行 \t\u00a0 有空白\n<nav>导航</nav><form>表单</form><button>按钮</button>\n<br><br><br>\n<aside>旁</aside>第二行<style>p{}</style><noscript>无</noscript>\n\n</article>",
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

  test("a worksheet page without article or main keeps every block, its formulas and its table", async ({ browser }) => {
    const pages: { form: string; text: string }[] = [
      { form: "mathml", text: WORKSHEET_TEX },
      { form: "mathjax", text: WORKSHEET_TEX },
      { form: "katex", text: WORKSHEET_TEX },
      { form: "plain", text: WORKSHEET_PLAIN },
      { form: "starmath", text: WORKSHEET_STARMATH },
    ];
    for (const p of pages) {
      const r = await extract(browser, worksheet(p.form));
      expect(r.payload.payload.text, p.form).toBe(p.text);
      expect(r.payload.payload.title, p.form).toBe("集合与函数周测");
    }
    // LibreOffice's export: formulas are pictures, each question a list of its own.
    const office = (await extract(browser, worksheet("office"))).payload.payload;
    const lines = office.text.split("\n");
    expect(lines.filter((l) => /^\d+\. /.test(l)).map((l) => l.slice(0, 2))).toEqual(
      ["1.", "2.", "3.", "4.", "5.", "6.", "7.", "8."],
    );
    expect(lines).toContain("分数 | 90 | 80 | 70");
    expect(lines).toContain("人数 | 5 | 12 | 3");
    expect(office.images).toHaveLength(20);
  });

  test("MathML by its TeX annotation, else by its tree, never both", async ({ browser }) => {
    const m = (tree: string, annotation = "") =>
      `<math><semantics><mrow>${tree}</mrow>${annotation}</semantics></math>`;
    const tex = (source: string) => `<annotation encoding="application/x-tex">${source}</annotation>`;
    const cases: { name: string; math: string; tex: string }[] = [
      { name: "the annotation, not the tree", math: m("<mi>x</mi><mo>∣</mo>", tex(String.raw`x \mid`)), tex: String.raw`x \mid` },
      {
        name: "another annotation is no source",
        math: m("<mrow><mi>y</mi><mo>≤</mo><mn>2</mn></mrow>", '<annotation encoding="StarMath 5.0">y <= 2</annotation>'),
        tex: String.raw`y\le2`,
      },
      {
        name: "a KaTeX formula without its TeX by its tree, the visual copy dropped",
        math: `<span class="katex"><span class="katex-mathml">${m("<msup><mi>a</mi><mn>2</mn></msup>")}</span><span class="katex-html">a2</span></span>`,
        tex: "a^{2}",
      },
      { name: "a tree that shows nothing leaves nothing", math: m("<mrow/>", '<annotation encoding="StarMath 5.0">[ 1 )</annotation>'), tex: "" },
      {
        name: "fraction, roots",
        math: m("<mfrac><mn>1</mn><msqrt><mi>x</mi><mo>−</mo><mn>1</mn></msqrt></mfrac><mo>+</mo><mroot><mn>8</mn><mn>3</mn></mroot>"),
        tex: String.raw`\frac{1}{\sqrt{x-1}}+\sqrt[3]{8}`,
      },
      {
        name: "scripts, a row as base, a prime",
        math: m(
          "<msup><mrow><mi>x</mi><mo>+</mo><mn>1</mn></mrow><mn>2</mn></msup><mo>=</mo><msub><mi>a</mi><mi>n</mi></msub>" +
            "<msubsup><mi>x</mi><mn>1</mn><mn>2</mn></msubsup><msup><mi>f</mi><mo>′</mo></msup>",
        ),
        tex: String.raw`{x+1}^{2}=a_{n}x_{1}^{2}f^{\prime}`,
      },
      {
        name: "names, letters, operators and text",
        math: m(
          "<mi>sin</mi><mi>α</mi><mo>∈</mo><mo>{</mo><mi>x</mi><mo>∣</mo><mi>x</mi><mo>≥</mo><mn>0</mn><mo>}</mo>" +
            "<mtext>若 a%</mtext><mi mathvariant='double-struck'>R</mi>",
        ),
        tex: String.raw`\sin\alpha\in\{x\mid x\ge0\}\text{若 a\%}\mathbb{R}`,
      },
      {
        name: "stretched fences around a fraction",
        math: m("<mrow><mo stretchy='true' form='prefix'>(</mo><mfrac><mn>1</mn><mn>2</mn></mfrac><mo stretchy='true' form='postfix'>)</mo></mrow>"),
        tex: String.raw`\left(\frac{1}{2}\right)`,
      },
      {
        name: "a table between fences is their matrix",
        math: m(
          "<mrow><mo form='prefix' stretchy='true'>|</mo><mtable><mtr><mtd><mn>2</mn></mtd><mtd><mo>−</mo><mn>1</mn></mtd></mtr>" +
            "<mtr><mtd><mn>3</mn></mtd><mtd><mn>4</mn></mtd></mtr></mtable><mo form='postfix' stretchy='true'>|</mo></mrow>",
        ),
        tex: String.raw`\begin{vmatrix}2 & -1 \\ 3 & 4\end{vmatrix}`,
      },
      {
        name: "a brace before a table is cases, a bare table a matrix",
        math: m(
          "<mrow><mo form='prefix' stretchy='true'>{</mo><mtable><mtr><mtd><mi>x</mi></mtd><mtd><mi>x</mi><mo>&gt;</mo><mn>0</mn></mtd></mtr>" +
            "<mtr><mtd><mo>−</mo><mi>x</mi></mtd><mtd><mi>x</mi><mo>≤</mo><mn>0</mn></mtd></mtr></mtable><mo form='postfix' stretchy='true'></mo></mrow>" +
            "<mtable><mtr><mtd><mn>1</mn></mtd><mtd><mn>0</mn></mtd></mtr></mtable>",
        ),
        tex: String.raw`\begin{cases}x & x>0 \\ -x & x\le0\end{cases}\begin{matrix}1 & 0\end{matrix}`,
      },
      {
        name: "limits, sums and accents",
        math: m(
          "<munder><mo>lim</mo><mrow><mi>n</mi><mo>→</mo><mi>∞</mi></mrow></munder><munderover><mo>∑</mo><mrow><mi>k</mi><mo>=</mo><mn>1</mn></mrow><mi>n</mi></munderover>" +
            "<mover accent='true'><mi>a</mi><mo>→</mo></mover><mover accent='true'><mrow><mi>A</mi><mi>B</mi></mrow><mo>→</mo></mover>",
        ),
        tex: String.raw`\lim_{n\to\infty}\sum_{k=1}^{n}\vec{a}\overrightarrow{AB}`,
      },
    ];
    for (const c of cases) {
      const r = await extract(browser, `<!doctype html><html><body><article><p>式 ${c.math} 止</p></article></body></html>`);
      expect(r.payload.payload.text, c.name).toBe(c.tex ? `式 $${c.tex}$ 止` : "式 止");
    }
  });

  test("blocks, lists and tables as the page shows them", async ({ browser }) => {
    const cases: { name: string; html: string; text: string }[] = [
      {
        name: "a body holding its paragraphs is the text, every block in order",
        html: `<body><header><h1>标题</h1></header><p>1. ${"长".repeat(40)}</p><p>2. 短</p><div>3. 末</div></body>`,
        text: `1. ${"长".repeat(40)}\n2. 短\n3. 末`,
      },
      {
        name: "sections one after another",
        html: "<body><section><h1>一</h1><p>1. 甲</p></section><section><h1>二</h1><p>2. 乙</p></section></body>",
        text: "一\n1. 甲\n二\n2. 乙",
      },
      {
        name: "a source line break is a space, a line break breaks, pre keeps its lines",
        html: "<article><p>1. 已知\n$x^2+\n1>0$，求\n解</p><p>甲<br>乙<br><br>丙</p><pre>a  b\nc</pre></article>",
        text: "1. 已知 $x^2+ 1>0$，求 解\n甲\n乙\n\n丙\na b\nc",
      },
      {
        name: "numbered lists keep their numbers",
        html:
          "<article><ol start='3'><li>甲</li><li><p>乙</p><ol type='a'><li>子</li><li>丑</li></ol></li><li value='9'>丙</li></ol>" +
          "<ul><li>点</li></ul><ol type='I'><li>罗</li><li>马</li></ol></article>",
        text: "3. 甲\n4. 乙\na. 子\nb. 丑\n9. 丙\n点\nI. 罗\nII. 马",
      },
      {
        name: "a table: a row a line, cells side by side, a nested table's rows inside its cell",
        html:
          "<article><p>表：</p><table><caption>成绩</caption><thead><tr><th>姓名</th><th>分数</th></tr></thead>" +
          "<tbody><tr><td><p>张</p><p>三</p></td><td>90</td></tr><tr></tr>" +
          "<tr><td>李</td><td><table><tr><td>1</td><td>2</td></tr><tr><td>3</td><td>4</td></tr></table></td></tr></tbody></table>后</article>",
        text: "表：\n成绩\n姓名 | 分数\n张 三 | 90\n李 | 1 | 2 3 | 4\n后",
      },
    ];
    for (const c of cases) {
      const r = await extract(browser, `<!doctype html><html>${c.html}</html>`);
      expect(r.payload.payload.text, c.name).toBe(c.text);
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
