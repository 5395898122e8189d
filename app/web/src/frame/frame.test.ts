import { describe, expect, it } from "vitest";
import { menuItems } from "./ContextMenu";
import { operatingSystem } from "./ErrorDisplay";
import { panesFor, toggleTarget, widthClassOf } from "./layout";
import { distinctEndings, pushHistory } from "./library";
import { resolveLanguage } from "./locale";
import { badgeText } from "./NotificationCenter";
import { runningTime } from "./BottomBar";
import {
  BASKET_BY_LIBRARY,
  BOTTOMBAR_HIDDEN,
  BOTTOM_PINNED,
  CONTEXT_MENU,
  FOLDER_VIEWS,
  LIBPATH_HISTORY,
  LOCALE,
  NOTIFICATIONS,
  PANES,
  SIDEBAR_HIDDEN,
  SKIP_DISMISSED,
  THEME,
  VIEW,
  ADMIN_CONFIG,
  parseSetting,
  type Setting,
} from "./settings";
import { actionFor, DEFAULT_BINDINGS, effectiveBindings, isCombination, readKeybindings, type KeyPress } from "./shortcuts";
import { nextView } from "./useShortcuts";
import { KEYBINDINGS } from "./useShortcuts";

describe("language resolution", () => {
  it.each<[Parameters<typeof resolveLanguage>[0], string[], string]>([
    ["zh-CN", ["en-US"], "zh-CN"],
    ["en", ["zh-CN"], "en"],
    ["system", ["en-US", "zh-CN"], "en"],
    ["system", ["zh-TW"], "zh-CN"],
    ["system", ["ZH"], "zh-CN"],
    ["system", [], "en"],
  ])("%s with %j", (pref, langs, resolved) => expect(resolveLanguage(pref, langs)).toBe(resolved));
});

describe("lr-* readers fed bad values", () => {
  const cases: [Setting<unknown>, string | null, unknown][] = [
    [LOCALE, null, "zh-CN"],
    [LOCALE, '"fr"', "system"],
    [LOCALE, "not json", "zh-CN"],
    [LOCALE, '"en"', "en"],
    [THEME, '"sepia"', "light"],
    [THEME, '"dark"', "dark"],
    [PANES, '{"sidebar":"wide","inspector":30}', null],
    [PANES, '{"sidebar":20,"inspector":25}', { sidebar: 20, inspector: 25 }],
    [BOTTOM_PINNED, '"yes"', true],
    [BOTTOM_PINNED, "false", false],
    [BOTTOMBAR_HIDDEN, '["status-badges","clock",3]', ["status-badges"]],
    [SIDEBAR_HIDDEN, '{"inbox":true}', []],
    [SIDEBAR_HIDDEN, '["inbox","all"]', ["inbox"]],
    [CONTEXT_MENU, null, ["reload", "view-toggle", "toggle-left", "toggle-right", "toggle-theme"]],
    [CONTEXT_MENU, '["settings","bogus"]', ["settings"]],
    [CONTEXT_MENU, "[]", []],
    [VIEW, '"grid"', "card"],
    [VIEW, '"table"', "list"],
    [VIEW, '"waterfall"', "waterfall"],
    [FOLDER_VIEWS, '{"f1":"grid","f2":9}', { f1: "card", f2: "list" }],
    [LIBPATH_HISTORY, '["/a",1,"/b","/a","","/c","/d","/e","/f","/g","/h","/i"]', ["/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"]],
    [LIBPATH_HISTORY, '"/a"', []],
    [BASKET_BY_LIBRARY, '{"/a":["q1",2,"q2"],"/b":"q3"}', { "/a": ["q1", "q2"] }],
    [SKIP_DISMISSED, '{"/a":true,"/b":"yes"}', { "/a": true }],
    [SKIP_DISMISSED, "[]", {}],
    [ADMIN_CONFIG, '{"questionTypes":[{"name":"单选"},{"name":""},5],"presetSubjects":[{"title":"物理"},{}]}', {
      questionTypes: [{ name: "单选" }],
      presetSubjects: [{ title: "物理" }],
    }],
    [ADMIN_CONFIG, "7", null],
    [NOTIFICATIONS, '{"enabled":false,"scenes":{"ai":false}}', { enabled: false, scenes: { import: true, ai: false, updates: true } }],
    [NOTIFICATIONS, "[1]", { enabled: true, scenes: { import: true, ai: true, updates: true } }],
    [KEYBINDINGS, '{"focusSearch":["f"],"viewCard":["mod+shift+k"],"nope":["mod+x"]}', { viewCard: ["mod+shift+k"] }],
  ];
  it.each(cases)("%o reading %s", (s, text, value) => expect(parseSetting(s, text)).toEqual(value));
});

describe("key bindings", () => {
  it.each<[unknown, boolean]>([
    ["mod+f", true],
    ["mod+shift+alt+k", true],
    ["mod+,", true],
    ["f", false],
    ["ctrl+f", false],
    ["mod+shift", false],
    ["mod+", false],
    [5, false],
  ])("%j is a combination: %s", (text, ok) => expect(isCombination(text)).toBe(ok));

  it("keeps an action's list only when every entry is well formed", () => {
    expect(readKeybindings({ focusSearch: ["f"], openSettings: ["mod+,", "x"], toggleBasket: [] })).toEqual({
      toggleBasket: [],
    });
    expect(effectiveBindings(readKeybindings({ focusSearch: ["f"] })).focusSearch).toEqual(["mod+f"]);
  });

  const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });
  it.each<[KeyPress, boolean, string | null]>([
    [press("f", { ctrlKey: true }), false, "focusSearch"],
    [press("F", { ctrlKey: true }), false, "focusSearch"],
    [press("f", { metaKey: true }), true, "focusSearch"],
    [press("f", { metaKey: true }), false, null],
    [press("f", { ctrlKey: true, shiftKey: true }), false, null],
    [press("2", { ctrlKey: true }), false, "viewCard"],
    [press(",", { ctrlKey: true }), false, "openSettings"],
    [press("b"), false, null],
  ])("%j (mac %s) → %s", (p, mac, action) => expect(actionFor(p, DEFAULT_BINDINGS, mac)).toBe(action));

  it("tests the actions in their order: the first match wins", () => {
    const bindings = effectiveBindings({ openSettings: ["mod+f"] });
    expect(actionFor(press("f", { ctrlKey: true }), bindings, false)).toBe("focusSearch");
  });
});

describe("layout", () => {
  it.each([
    [1280, "wide"],
    [1100, "wide"],
    [1099, "medium"],
    [800, "medium"],
    [799, "narrow"],
  ])("%d px is %s", (w, c) => expect(widthClassOf(w)).toBe(c));

  it.each<[ReturnType<typeof widthClassOf>, boolean, boolean, { sidebar: boolean; inspector: boolean }]>([
    ["wide", false, false, { sidebar: true, inspector: true }],
    ["medium", false, false, { sidebar: true, inspector: false }],
    ["narrow", false, false, { sidebar: false, inspector: false }],
    ["narrow", true, true, { sidebar: true, inspector: true }],
  ])("%s, pins %s/%s", (w, l, r, open) => expect(panesFor(w, l, r)).toEqual(open));

  it.each<[ReturnType<typeof widthClassOf>, boolean, string]>([
    ["wide", false, "pane"],
    ["medium", false, "sheet"],
    ["narrow", true, "pane"],
  ])("a toggle at %s (pinned %s) acts on the %s", (w, pinned, target) => expect(toggleTarget(w, pinned)).toBe(target));

  it("cycles the list view list → compact → card → waterfall", () => {
    expect(["list", "compact", "card", "waterfall"].map((v) => nextView(v as never))).toEqual([
      "compact",
      "card",
      "waterfall",
      "list",
    ]);
  });
});

describe("smaller rules", () => {
  it("the history keeps 8 paths, newest first, without duplicates", () => {
    const h = ["/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"];
    expect(pushHistory(h, "/9")).toEqual(["/9", "/1", "/2", "/3", "/4", "/5", "/6", "/7"]);
    expect(pushHistory(h, "/5")).toEqual(["/5", "/1", "/2", "/3", "/4", "/6", "/7", "/8"]);
  });

  it("the context menu shows a separator only between two non-empty groups", () => {
    expect(menuItems(["toggle-theme", "settings"], () => true)).toEqual({
      actions: ["toggle-theme"],
      tools: ["settings"],
      separator: true,
    });
    expect(menuItems(["create", "settings"], (i) => i !== "create").separator).toBe(false);
  });

  it.each([
    [0, "0"],
    [99, "99"],
    [100, "99+"],
  ])("badge of %d unread is %s", (n, text) => expect(badgeText(n)).toBe(text));

  it.each<[string, string]>([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["Something", "unknown"],
  ])("%s is %s", (ua, os) => expect(operatingSystem(ua)).toBe(os));

  it.each<[string | null, string | null]>([
    ["2024-05-01T10:00:00Z", "2h 5m"],
    ["2024-05-01T12:10:00Z", "0h 0m"],
    ["not a date", null],
    [null, null],
  ])("REST running since %s reads %s", (since, text) =>
    expect(runningTime(since, Date.parse("2024-05-01T12:05:30Z"))).toBe(text),
  );
});

describe("libraries of one name", () => {
  it.each<[string, string[], string[]]>([
    ["apart by their folders' names", ["/home/t/题库/高一", "/home/t/题库/高二"], ["…/高一", "…/高二"]],
    ["apart by the folders they are in", ["/home/t/甲/数学", "/home/t/乙/数学"], ["…/甲/数学", "…/乙/数学"]],
    ["whole when one path ends the other", ["/a/x", "/b/a/x"], ["/a/x", "/b/a/x"]],
    ["three, two of one ending", ["/s/a/lib", "/s/b/lib", "/s/c/other"], ["…/a/lib", "…/b/lib", "…/other"]],
  ])("are told %s", (_, paths, shown) => expect(paths.map((p) => distinctEndings(paths).get(p))).toEqual(shown));
});
