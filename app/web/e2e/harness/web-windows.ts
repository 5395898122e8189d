// The web import's hidden windows in the browser suite: each window the
// backend opens becomes a page of its own in the test's context, loading the
// isolated document from the host under the document's own policy, with the
// window's initialization script and a bridge that can only emit; what it
// emits goes back to the host under the label the harness gave that page,
// and every navigation is put to the window's own guard.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { REPO, type TestHost } from "./host";

const SHELL_CORE = join(REPO, "app/shell/page/bridge_core.js");

interface WebWindow {
  label: string;
  path: string;
  init: string;
  open: boolean;
}

function emitOnlyBridge(label: string): string {
  const core = readFileSync(SHELL_CORE, "utf8").trim();
  return `(${core})({ call: (command, args) => window.__lorvixWebEmit(command, args), onEvents: () => {} },
    { windowLabel: ${JSON.stringify(label)} }, false);`;
}

// Serves the host's windows in `context` until the returned stop is awaited.
export function serveWebWindows(host: TestHost, context: BrowserContext): () => Promise<void> {
  if (!existsSync(SHELL_CORE)) throw new Error("the shell's bridge core is missing");
  const pages = new Map<string, Page>();
  let running = true;
  const open = async (w: WebWindow) => {
    const page = await context.newPage();
    pages.set(w.label, page);
    await page.exposeBinding("__lorvixWebEmit", async (_source, command: string, args: { event: string; payload: unknown }) => {
      if (command !== "plugin:event|emit") throw new Error(`${command} not allowed on window ${w.label}`);
      await host.post("web-result", { label: w.label, event: args.event, payload: args.payload });
      return null;
    });
    await page.addInitScript(emitOnlyBridge(w.label));
    await page.addInitScript(w.init);
    await page.route("**/*", async (route) => {
      const request = route.request();
      if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
        const { allowed } = await (
          await fetch(`${host.origin}/__lorvix/test/web-navigate`, {
            method: "POST",
            headers: { "Lorvix-Test-Token": host.token },
            body: JSON.stringify({ label: w.label, url: request.url() }),
          })
        ).json();
        // A refused navigation leaves the document in place, as the shell's
        // refusal does: an answer without content navigates nowhere.
        return allowed ? route.continue() : route.fulfill({ status: 204 });
      }
      // The document's policy refuses the rest; nothing leaves the host either way.
      return route.abort("blockedbyclient");
    });
    await page.goto(host.origin + w.path).catch(() => {});
  };
  const loop = (async () => {
    while (running) {
      for (const w of await host.get<WebWindow[]>("web-windows")) {
        if (w.open && !pages.has(w.label)) await open(w);
        const page = pages.get(w.label);
        if (!w.open && page && !page.isClosed()) await page.close();
      }
      await new Promise((ok) => setTimeout(ok, 25));
    }
  })();
  return async () => {
    running = false;
    await loop;
  };
}

// Whether the page of a window is gone (closed by the backend's request).
export function windowPages(context: BrowserContext, host: TestHost): Page[] {
  return context.pages().filter((p) => p.url().startsWith(`${host.origin}/__lorvix/import-web/`));
}
