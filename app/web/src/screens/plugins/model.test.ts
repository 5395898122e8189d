import { describe, expect, it } from "vitest";
import { builtinAction, compareVersions, panelAddressValid, sessionNonce, startRelay, type BuiltinPlugin } from "./model";

describe("versions", () => {
  it.each<[string, string, number]>([
    ["1.2", "1.10", -1],
    ["1.10", "1.9", 1],
    ["1.2.0", "1.2", 0],
    ["2", "1.99.99", 1],
    ["1.x.3", "1.0.3", 0],
    ["", "0.0", 0],
    ["1.2.3", "1.2.4", -1],
  ])("%s against %s", (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order);
  });

  const offered = (version: string, installedVersion: string | null, installed = true): BuiltinPlugin => ({
    id: "p", name: "P", version, author: "a", description: "", permissions: [], hasPanel: false, installed, installedVersion,
  });
  it.each<[BuiltinPlugin, string]>([
    [offered("1.10", "1.2"), "update"],
    [offered("1.2", "1.10"), "installed"],
    [offered("1.2", "1.2.0"), "installed"],
    [offered("1.2", null, false), "install"],
  ])("the button for %o", (p, action) => {
    expect(builtinAction(p)).toBe(action);
  });
});

describe("panel addresses", () => {
  it.each<[string, boolean]>([
    ["plugin-panel://localhost/p/index.html", true],
    ["http://plugin-panel.localhost/p/ui/index.html", true],
    ["plugin-panel://localhost/q/index.html", false],
    ["plugin-panel://localhost/p2/index.html", false],
    ["plugin-panel://localhost//p/index.html", false],
    ["plugin-panel://evil.example/p/index.html", false],
    ["https://plugin-panel.localhost/p/index.html", false],
    ["http://plugin-panel.evil.example/p/index.html", false],
    ["http://localhost/p/index.html", false],
    ["lorvix-app://localhost/p/index.html", false],
    ["javascript:alert(1)//p/", false],
    ["not a url", false],
  ])("%s", (address, valid) => {
    expect(panelAddressValid(address, "p")).toBe(valid);
  });

  it("makes 48 lower-case hex characters, fresh each time", () => {
    const a = sessionNonce();
    expect(a).toMatch(/^[0-9a-f]{48}$/);
    expect(sessionNonce()).not.toBe(a);
  });
});

describe("the panel relay", () => {
  interface Pending {
    args: Record<string, unknown>;
    resolve: (v: unknown) => void;
    reject: (e: unknown) => void;
  }
  function setup() {
    const channel = new MessageChannel();
    const calls: Pending[] = [];
    const replies: unknown[] = [];
    channel.port2.onmessage = (e) => replies.push(e.data);
    const close = startRelay({
      port: channel.port1,
      nonce: "n".repeat(48),
      pluginId: "p",
      libPath: "/lib",
      invoke: (command, args) => {
        expect(command).toBe("plugin_panel_invoke");
        return new Promise((resolve, reject) => calls.push({ args, resolve, reject }));
      },
    });
    const send = (m: unknown) => channel.port2.postMessage(m);
    const settle = () => new Promise((ok) => setTimeout(ok, 20));
    return { calls, replies, close, send, settle, panel: channel.port2 };
  }

  it("forwards well-formed calls with its own plugin id and library, and answers both ways", async () => {
    const r = setup();
    r.send({ method: "kv.set", requestId: "1", sessionNonce: "n".repeat(48), params: { key: "k" }, pluginId: "other", libPath: "/x" });
    r.send({ method: "kv.get", requestId: "2", sessionNonce: "n".repeat(48) });
    await r.settle();
    expect(r.calls.map((c) => c.args)).toEqual([
      { pluginId: "p", libPath: "/lib", method: "kv.set", params: { key: "k" } },
      { pluginId: "p", libPath: "/lib", method: "kv.get", params: null },
    ]);
    r.calls[0].resolve({});
    r.calls[1].reject({ kind: "command", code: "E-PLUGIN-PERM-DENIED", detail: "插件 p 未获得 kv.get 所需权限" });
    await r.settle();
    expect(r.replies).toEqual([
      { requestId: "1", result: {}, sessionNonce: "n".repeat(48) },
      { requestId: "2", error: "插件 p 未获得 kv.get 所需权限", sessionNonce: "n".repeat(48) },
    ]);
    r.close();
    r.panel.close();
  });

  it("leaves malformed calls and wrong nonces unanswered", async () => {
    const r = setup();
    for (const m of [
      { method: "kv.get", requestId: "1", sessionNonce: "m".repeat(48) },
      { method: "kv.get", requestId: "1" },
      { method: "kv.get", requestId: 1, sessionNonce: "n".repeat(48) },
      { method: 5, requestId: "1", sessionNonce: "n".repeat(48) },
      "kv.get",
      null,
    ])
      r.send(m);
    await r.settle();
    expect(r.calls).toEqual([]);
    expect(r.replies).toEqual([]);
    r.close();
    r.panel.close();
  });

  it("drops replies that come after the panel closed", async () => {
    const r = setup();
    r.send({ method: "kv.get", requestId: "1", sessionNonce: "n".repeat(48) });
    await r.settle();
    r.close();
    r.calls[0].resolve({ value: "late" });
    await r.settle();
    expect(r.replies).toEqual([]);
    r.panel.close();
  });
});
