import { describe, expect, it } from "vitest";
import type { KeyPress } from "../../frame/shortcuts";
import type { UpdateState } from "../../frame/updater";
import { KEYBINDINGS } from "../../frame/useShortcuts";
import { parseSetting } from "../../frame/settings";
import {
  TABS,
  captureKey,
  displayBindings,
  ideSnippet,
  openingTab,
  readEngine,
  resetBinding,
  shownTab,
  updateLabel,
  visibleTabs,
} from "./model";

const press = (key: string, mods: Partial<Omit<KeyPress, "key">> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

describe("tabs", () => {
  it("hides the developer and plugin tabs outside developer mode, keeping the order", () => {
    expect(visibleTabs(true)).toEqual([...TABS]);
    expect(visibleTabs(false)).toEqual(TABS.filter((t) => t !== "developer" && t !== "plugins"));
    expect(TABS).toHaveLength(16);
  });

  it.each([
    [true, true, "account", "account"],
    [false, true, "appearance", "appearance"],
    [false, false, "appearance", "appearance"],
  ] as const)("signed in %s, developer mode %s: opens on %s", (signedIn, dev, opening, shown) => {
    expect(openingTab(signedIn)).toBe(opening);
    expect(shownTab(openingTab(signedIn), dev)).toBe(shown);
  });

  it.each([
    ["developer", true, "developer"],
    ["developer", false, "advanced"],
    ["plugins", false, "advanced"],
    ["about", false, "about"],
  ] as const)("chosen %s in developer mode %s shows %s", (chosen, dev, shown) => {
    expect(shownTab(chosen, dev)).toBe(shown);
  });
});

describe("render engine reading", () => {
  it.each([
    [{ engine: "typst" }, "typst"],
    [{ engine: "xelatex" }, "xelatex"],
    [{ engine: "XeLaTeX" }, "typst"],
    [{ engine: "pdflatex" }, "typst"],
    [{}, "typst"],
    [null, "typst"],
    ["xelatex", "typst"],
  ])("%j reads as %s", (reply, engine) => expect(readEngine(reply)).toBe(engine));
});

describe("IDE snippets", () => {
  const lib = '/home/教师/题库 "A"\\b';
  it("gives Codex the TOML form that names the server subcommand", () => {
    expect(ideSnippet("codex", lib)).toBe(
      [
        "[mcp_servers.lorvix]",
        'command = "lorvix"',
        'args = ["serve", "--mcp"]',
        "",
        "[mcp_servers.lorvix.env]",
        'LORVIX_LIBRARY = "/home/教师/题库 \\"A\\"\\\\b"',
      ].join("\n"),
    );
  });

  it.each(["claude", "cursor", "windsurf", "trae"] as const)("gives %s the JSON form", (agent) => {
    expect(JSON.parse(ideSnippet(agent, lib))).toEqual({
      mcpServers: { lorvix: { command: "lorvix", args: ["serve", "--mcp"], env: { LORVIX_LIBRARY: lib } } },
    });
  });
});

describe("update button label", () => {
  it.each<[UpdateState, string, Record<string, unknown>?]>([
    [{ kind: "idle" }, "about.check"],
    [{ kind: "checking" }, "about.checking"],
    [{ kind: "up-to-date" }, "about.upToDate"],
    [{ kind: "downloading", pct: 42, version: "1.2.0" }, "about.downloading", { pct: 42, version: "1.2.0" }],
    [{ kind: "downloaded", version: "1.2.0" }, "about.install", { version: "1.2.0" }],
    [{ kind: "installing", version: "1.2.0" }, "about.installing", { version: "1.2.0" }],
    [{ kind: "ready", version: "1.2.0" }, "about.relaunch", { version: "1.2.0" }],
    [{ kind: "install-error", version: "1.2.0" }, "about.installFailed"],
    [{ kind: "relaunch-error", version: "1.2.0" }, "about.relaunchFailed"],
    [{ kind: "error", stage: "download" }, "about.downloadFailed"],
    [{ kind: "error", stage: "check" }, "about.checkFailed"],
  ])("%j", (state, key, params) => expect(updateLabel(state)).toEqual(params ? { key, params } : { key }));
});

describe("binding display", () => {
  it.each([
    [["mod+f"], true, "⌘+F"],
    [["mod+f"], false, "Ctrl+F"],
    [["mod+shift+alt+k"], true, "⌘+⇧+⌥+K"],
    [["mod+shift+alt+k"], false, "Ctrl+Shift+Alt+K"],
    [["mod+1", "alt+,"], false, "Ctrl+1 / Alt+,"],
    [[], true, "—"],
    [[], false, "—"],
  ])("%j on mac %s reads %s", (list, mac, text) => expect(displayBindings(list, mac)).toBe(text));
});

describe("capturing a binding", () => {
  it.each([
    ["lone Control", press("Control", { ctrlKey: true })],
    ["lone Meta", press("Meta", { metaKey: true })],
    ["lone Shift", press("Shift", { shiftKey: true })],
    ["lone Alt", press("Alt", { altKey: true })],
    ["a dead key", press("Dead", { ctrlKey: true })],
    ["a plain letter", press("k")],
    ["Meta off macOS (not the mod key)", press("k", { metaKey: true })],
  ])("ignores %s and keeps capturing", (_, p) => {
    expect(captureKey(p, "openSettings", {}, false)).toEqual({ kind: "ignore" });
  });

  it("cancels on Escape, with or without modifiers", () => {
    expect(captureKey(press("Escape"), "openSettings", {}, false)).toEqual({ kind: "cancel" });
    expect(captureKey(press("Escape", { ctrlKey: true }), "openSettings", {}, false)).toEqual({ kind: "cancel" });
  });

  it.each(["Backspace", "Delete"])("%s disables the action in the stored map", (key) => {
    expect(captureKey(press(key), "toggleBasket", { viewList: ["mod+l"] }, false)).toEqual({
      kind: "store",
      custom: { viewList: ["mod+l"], toggleBasket: [] },
    });
  });

  it("reports a combination another action holds and changes nothing", () => {
    expect(captureKey(press("f", { ctrlKey: true }), "openSettings", {}, false)).toEqual({ kind: "conflict", with: "focusSearch" });
    // A custom binding counts as the other action's, its freed default does not.
    const custom = { focusSearch: ["mod+k"] };
    expect(captureKey(press("k", { ctrlKey: true }), "openSettings", custom, false)).toEqual({ kind: "conflict", with: "focusSearch" });
    expect(captureKey(press("f", { ctrlKey: true }), "openSettings", custom, false)).toEqual({
      kind: "store",
      custom: { focusSearch: ["mod+k"], openSettings: ["mod+f"] },
    });
  });

  it("rebinding to the action's own binding is no conflict and leaves the map", () => {
    expect(captureKey(press("b", { ctrlKey: true }), "toggleBasket", { toggleBasket: [] }, false)).toEqual({ kind: "store", custom: {} });
  });

  it("builds mod, shift, alt in order, mod from Command on macOS and Control elsewhere", () => {
    const all = { ctrlKey: true, metaKey: true, shiftKey: true, altKey: true };
    expect(captureKey(press("J", all), "viewList", {}, true)).toEqual({ kind: "store", custom: { viewList: ["mod+shift+alt+j"] } });
    expect(captureKey(press("j", { ctrlKey: true }), "viewList", {}, true)).toEqual({ kind: "ignore" });
    expect(captureKey(press("j", { metaKey: true }), "viewList", {}, true)).toEqual({ kind: "store", custom: { viewList: ["mod+j"] } });
  });

  it("stores what the workspace reads back, and a reset brings the default back", () => {
    const step = captureKey(press("Delete"), "toggleBasket", {}, false);
    if (step.kind !== "store") throw new Error("expected a stored map");
    const stored = parseSetting(KEYBINDINGS, JSON.stringify(step.custom));
    expect(stored).toEqual({ toggleBasket: [] });
    expect(resetBinding(stored, "toggleBasket")).toEqual({});
  });
});
