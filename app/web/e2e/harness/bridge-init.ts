// The page bridge over HTTP, installed by addInitScript before the bundle
// runs: commands go by fetch to the host's dispatcher, events come from its
// long-polled stream, file addresses point at the host's asset route. The
// window shell's own object core is used when it is in the tree, so that the
// page sees the same object as in the window.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { REPO } from "./host";

const SHELL_CORE = join(REPO, "app/shell/page/bridge_core.js");

// The same shape, for trees that do not carry the shell's core yet.
const LOCAL_CORE = `(function installBridge(transport, metadata, full) {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__LORVIX_BRIDGE__")) return;
  const handlers = new Map();
  let nextId = 1;
  transport.onEvents((batch) => {
    for (const e of batch) {
      const forEvent = handlers.get(e.event);
      if (!forEvent) continue;
      for (const [id, handler] of Array.from(forEvent)) {
        try { handler({ event: e.event, id, payload: e.payload, source: e.source ?? null }); } catch (err) { console.error(err); }
      }
    }
  });
  const invoke = (command, args) => transport.call(String(command), args === undefined ? {} : args);
  const unlisten = (event, id) => {
    const forEvent = handlers.get(event);
    if (forEvent) { forEvent.delete(id); if (forEvent.size === 0) handlers.delete(event); }
    return invoke("plugin:event|unlisten", { event, eventId: id });
  };
  const listen = async (event, handler) => {
    const id = nextId++;
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(id, handler);
    await invoke("plugin:event|listen", { event, handler: id });
    return () => unlisten(event, id);
  };
  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload: payload ?? null });
  const emitTo = (target, event, payload) => invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
  const convertFileSrc = (path, protocol = "asset") => transport.fileSrc ? transport.fileSrc(path) : protocol + "://localhost/" + encodeURIComponent(path);
  const meta = Object.freeze({ windowLabel: String(metadata.windowLabel) });
  const bridge = full ? Object.freeze({ invoke, listen, unlisten, emit, emitTo, convertFileSrc, metadata: meta }) : Object.freeze({ emit, metadata: meta });
  Object.defineProperty(window, "__LORVIX_BRIDGE__", { value: bridge, enumerable: false, writable: false, configurable: false });
})`;

const TRANSPORT = `(function (core) {
  "use strict";
  if (window.top !== window) return;
  const request = window.fetch.bind(window);
  const call = async (command, args) => {
    if (typeof Blob !== "undefined" && args instanceof Blob) args = await args.arrayBuffer();
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const r = await request("/__lorvix/invoke", {
      method: "POST",
      headers: { "Lorvix-Command": encodeURIComponent(command), "Content-Type": bytes ? "application/octet-stream" : "application/json" },
      body: bytes ? args : JSON.stringify(args),
    });
    if ((r.headers.get("Content-Type") || "").startsWith("application/octet-stream")) return await r.arrayBuffer();
    const reply = await r.json();
    if ("err" in reply) throw reply.err;
    return reply.ok;
  };
  let deliver = () => {};
  (async () => {
    let after = null;
    for (;;) {
      try {
        const r = await request("/__lorvix/events" + (after === null ? "" : "?after=" + after));
        const batch = await r.json();
        after = batch.next;
        if (batch.events.length) deliver(batch.events);
      } catch (e) {
        await new Promise((ok) => setTimeout(ok, 200));
      }
    }
  })();
  const fileSrc = (path) => location.origin + "/__lorvix/asset/" + encodeURIComponent(path);
  core({ call, onEvents: (fn) => (deliver = fn), fileSrc }, { windowLabel: "main" }, true);
})`;

export function bridgeInitScript(): string {
  const core = existsSync(SHELL_CORE) ? readFileSync(SHELL_CORE, "utf8").trim() : LOCAL_CORE;
  return `${TRANSPORT}(${core});`;
}
