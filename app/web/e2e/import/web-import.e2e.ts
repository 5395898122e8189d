// The web import on the real backend of the UI test host: a page fake on
// loopback under a public-looking name, the hidden window opened by the
// harness as a page of its own under the document's policy, and the staged
// candidate read back.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { describe } from "vitest";
import { expect, test, until } from "../harness/fixture";
import { serveWebWindows, windowPages } from "../harness/web-windows";

const PAGE = `<!doctype html><html><head><title>练习</title>
<link rel="stylesheet" href="/style.css"><script>document.title = "PWNED"; fetch("/beacon");</script>
<meta http-equiv="refresh" content="0;url=http://pages.test/elsewhere"></head>
<body><nav>首页</nav><article><p>1. 计算 <span class="katex"><span class="katex-mathml"><math><semantics><annotation encoding="application/x-tex">1+1</annotation></semantics></math></span><span class="katex-html">1+1</span></span>。</p>
<p>2. 看图 <img src="img/a.png"></p></article></body></html>`;

async function pageFake(): Promise<{ server: Server; port: number; seen: string[] }> {
  const seen: string[] = [];
  const server = createServer((req, res) => {
    seen.push(req.url ?? "");
    if (req.url === "/lessons/one.html") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(PAGE);
    } else if (req.url === "/lessons/img/a.png") {
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(Buffer.from("89504e470d0a1a0a00", "hex"));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  return { server, port: (server.address() as AddressInfo).port, seen };
}

describe("web import", () => {
  test("a page is staged from its isolated window", async ({ browser, host }) => {
    const fake = await pageFake();
    try {
      await host.post("route-http", { origin: "http://pages.test", port: fake.port });
      const context = await browser.newContext();
      await context.addCookies([{ name: "lorvix-test-token", value: host.token, url: host.origin }]);
      const stop = serveWebWindows(host, context);
      try {
        const staged = await host.invoke<{ source_type: string; source_ref: string; tex: string }[]>("import_web_fetch", {
          libPath: host.library,
          url: "http://pages.test/lessons/one.html",
        });
        expect(staged).toHaveLength(1);
        expect(staged[0].source_type).toBe("web");
        expect(staged[0].source_ref).toBe("http://pages.test/lessons/one.html");
        expect(staged[0].tex).toContain("1. 计算 $1+1$。");
        expect(staged[0].tex).toContain("2. 看图 [图片: a.png]");
        expect(staged[0].tex).not.toContain("首页");
        expect(staged[0].tex).not.toContain("PWNED");
        // The page's own requests never left the window; the backend fetched the page and its picture.
        expect(fake.seen).toEqual(["/lessons/one.html", "/lessons/img/a.png"]);
        await until(() => windowPages(context, host).length === 0, "the window closed");
      } finally {
        await stop();
        await context.close();
      }
    } finally {
      fake.server.close();
    }
  });
});
