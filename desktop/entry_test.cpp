// lorvix-local as its users meet it: the MCP mode as a process, the window
// under a private X display driven through the test hooks, and launches of
// the real program one after the other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/config/built_in_config.hpp"
#include "desktop/entry.hpp"
#include "desktop/status_notifier_watcher.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/window_test.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ChildProcess;
using test_support::TempDir;
using namespace std::chrono_literals;
namespace budget = test_support::budget;

const fs::path kProgram = LORVIX_LOCAL_BIN;

std::string read(const fs::path& p) { return test_support::read_text_or_empty(p); }
using test_support::wait_until;
using User = test_support::DesktopUser;

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran run_to_end(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& scratch) {
  ChildProcess::Options o;
  o.env = env;
  o.out = scratch / "out.txt";
  o.err = scratch / "err.txt";
  ChildProcess p(kProgram, args, o);
  Ran r;
  r.status = p.wait_for(budget::kProcessExit).value_or(-1);
  r.out = read(o.out);
  r.err = read(o.err);
  return r;
}

constexpr std::string_view kNoLibrary = "未设置 LORVIX_LIBRARY 环境变量。请在 MCP 配置中指定库路径。\n";
constexpr std::string_view kNotEnabled = "MCP server 未启用。请在 Lorvix 设置 > MCP 中开启。\n";

TEST(ModeChoice, OnlyAnArgumentExactlyDashDashMcp) {
  struct Case {
    std::vector<std::string> args;
    bool mcp;
  };
  const Case cases[] = {
      {{"lorvix-local", "--mcp"}, true},   {{"lorvix-local", "a", "--mcp", "b"}, true}, {{"--mcp"}, true},
      {{"lorvix-local"}, false},           {{"lorvix-local", "--mcp=1"}, false},        {{"lorvix-local", "-mcp"}, false},
      {{"lorvix-local", "--MCP"}, false},  {{"lorvix-local", "mcp"}, false},            {{"lorvix-local", "--mcp "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_mcp_mode(c.args), c.mcp) << c.args.back();
}

// MCP mode as a process: its failure rows, nothing on standard output, and no
// trace of the desktop (no instance folder, no display needed).
TEST(McpMode, FailureRowsAsAProcess) {
  User user;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> library;
    std::string_view err;
  };
  const Case cases[] = {
      {{"--mcp"}, std::nullopt, kNoLibrary},
      {{"--mcp"}, "", kNoLibrary},
      {{"serve", "--mcp"}, std::nullopt, kNoLibrary},
      {{"--mcp"}, "   ", kNotEnabled},  // blanks are a library path, passed on
      {{"--mcp"}, (user.dir() / "lib").string(), kNotEnabled},
      {{"x", "--mcp", "--verbose"}, (user.dir() / "lib").string(), kNotEnabled},
  };
  for (const auto& c : cases) {
    auto env = user.mcp_env();
    env.push_back("XDG_RUNTIME_DIR=" + (user.dir() / "run").string());
    if (c.library) env.push_back("LORVIX_LIBRARY=" + *c.library);
    Ran r = run_to_end(c.args, env, user.dir().path());
    EXPECT_EQ(r.status, 1) << c.args.front();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(user.instance_dir()));
}

// Without "--mcp" exactly, the desktop starts (and, with no display, says so).
TEST(McpMode, OtherSpellingsStartTheDesktop) {
  User user;
  for (std::string arg : {"--mcp=1", "-mcp", "--MCP", "mcp"}) {
    auto env = user.mcp_env();
    env.push_back("LORVIX_LIBRARY=/x");
    Ran r = run_to_end({arg}, env, user.dir().path());
    EXPECT_NE(r.err.find("building the application failed"), std::string::npos) << arg << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

class Launch : public test_support::DesktopLaunch {
 public:
  // `env` entries win over the user's own.
  Launch(const User& user, const std::string& display, const json& steps, std::vector<std::string> args = {},
         std::string name = "first", std::vector<std::string> env = {})
      : DesktopLaunch(kProgram, user, display, steps, std::move(args), std::move(name), std::move(env)) {}
};

class Window : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start"; }
  test_support::Xvfb x_;
  User user_;
};

using test_support::js;
// A budget in milliseconds, for the steps and the page scripts.
long long ms(std::chrono::milliseconds d) { return d.count(); }

// The log line of an icon that a tray shows.
constexpr std::string_view kTrayShown = "[tray] 托盘图标已显示";

// The start screen with the bridge; the browser demo's workspace without it.
const char* kWaitForRoot =
    "const rootTitle = () => document.querySelector('.lr-start-title, main h1');"
    "for (let i = 0; i < 200 && !rootTitle(); i++)"
    "  await new Promise(r => setTimeout(r, 25));";

TEST_F(Window, OpensOnTheEmbeddedPageUnderItsPolicy) {
  const fs::path shot = user_.dir() / "main.png";
  json steps = json::array({
      js(std::string(kWaitForRoot) +
         "return {title: document.title, root: rootTitle()?.textContent ?? null,"
         " w: innerWidth, h: innerHeight, href: location.href};"),
      js("const r = await fetch('/'); return {status: r.status, type: r.headers.get('content-type'),"
         " csp: r.headers.get('content-security-policy')};"),
      // An inline script is refused; the page reports the violation.
      js("let violated = null; document.addEventListener('securitypolicyviolation', e => violated = e.violatedDirective);"
         "window.__inline = false; const s = document.createElement('script'); s.textContent = 'window.__inline = true';"
         "document.head.appendChild(s); await new Promise(r => setTimeout(r, 200));"
         "return {ran: window.__inline, violated};"),
      js("const out = {}; for (const p of ['/some/unknown/path', '/assets', '/index']) {"
         " const r = await fetch(p); out[p] = [r.status, r.headers.get('content-type'), (await r.text()).includes('id=\"root\"')]; }"
         "const bundle = document.querySelector('script[type=module]').getAttribute('src');"
         "const b = await fetch(bundle); out.bundle = [b.status, b.headers.get('content-type')];"
         "const css = document.querySelector('link[rel=stylesheet]').getAttribute('href');"
         "const c = await fetch(css); out.css = [c.status, c.headers.get('content-type')];"
         "const i = await fetch('/icon.svg'); out.icon = [i.status, i.headers.get('content-type')];"
         "return out;"),
      // Navigation outside our schemes is refused.
      js("location.href = 'https://example.com/'; await new Promise(r => setTimeout(r, 300)); return location.href;"),
      json{{"snapshot", shot.string()}},
      json{{"resize", {400, 300}}},
      json{{"size", true}},
      json{{"resize", {1000, 700}}},
      json{{"size", true}},
  });
  Launch launch(user_, x_.display(), steps);
  ASSERT_TRUE(launch.reported()) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_TRUE(r.is_array() && r.size() == steps.size()) << r.dump();

  EXPECT_EQ(r[0]["title"], "Lorvix");
  // The bundle ran.
  EXPECT_TRUE(r[0]["root"] == "Lorvix" || r[0]["root"] == "Lorvix 工作区") << r[0].dump();
  EXPECT_EQ(r[0]["w"], 1280);
  EXPECT_EQ(r[0]["h"], 820);
  EXPECT_EQ(r[0]["href"], "lorvix-app://localhost/index.html");

  EXPECT_EQ(r[1]["status"], 200);
  EXPECT_EQ(r[1]["type"], "text/html");
  const std::string csp = r[1]["csp"];
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << csp;
  EXPECT_NE(csp.find("; object-src 'none'; base-uri 'self'; form-action 'self'"), std::string::npos) << csp;

  EXPECT_EQ(r[2]["ran"], false);
  EXPECT_TRUE(r[2]["violated"].get<std::string>().starts_with("script-src")) << r[2];

  for (const char* p : {"/some/unknown/path", "/assets", "/index"})
    EXPECT_EQ(r[3][p], json::array({200, "text/html", true})) << p;
  EXPECT_EQ(r[3]["bundle"], json::array({200, "text/javascript"}));
  EXPECT_EQ(r[3]["css"], json::array({200, "text/css"}));
  EXPECT_EQ(r[3]["icon"], json::array({200, "image/svg+xml"}));

  EXPECT_EQ(r[4], "lorvix-app://localhost/index.html");
  EXPECT_EQ(r[5], true);
  EXPECT_EQ(r[7], json::array({900, 600}));  // the minimum holds
  EXPECT_EQ(r[9], json::array({1000, 700}));
  EXPECT_TRUE(fs::file_size(shot) > 1000);
}

// asset: serves the data folder, and another folder only once it is added;
// ".." does not lead out of the scope.
TEST_F(Window, AssetProtocolFollowsTheScope) {
  const std::string png = read(fs::path(LORVIX_SOURCE_DIR) / "app/config/icons/32x32.png");
  test_support::write_bytes(user_.data_dir() / "pics/in.png", png);
  test_support::write_bytes(user_.dir() / "outside/out.png", png);
  auto load = [](const fs::path& p) {
    return js("const img = new Image(); const ok = await new Promise(r => { img.onload = () => r(true);"
              " img.onerror = () => r(false); img.src = 'asset://localhost/' + encodeURIComponent(" +
              json(p.string()).dump() + "); }); return ok;");
  };
  const fs::path dotdot = user_.data_dir() / "pics/../../../outside/out.png";
  json steps = json::array({load(user_.data_dir() / "pics/in.png"), load(user_.dir() / "outside/out.png"),
                            load(dotdot), json{{"allow", (user_.dir() / "outside").string()}},
                            load(user_.dir() / "outside/out.png"), load(dotdot)});
  Launch launch(user_, x_.display(), steps);
  ASSERT_TRUE(launch.reported()) << launch.err();
  EXPECT_EQ(launch.report(), json::array({true, false, false, nullptr, true, true})) << launch.err();
}

// Two real launches: the second hands over and ends; the first shows its
// window and routes only lorvix: URLs, once, in order.
TEST_F(Window, ASecondLaunchHandsOverToTheFirst) {
  const fs::path hidden = user_.dir() / "hidden";
  Launch first(user_, x_.display(),
               json::array({json{{"hide", true}}, json{{"mark", hidden.string()}}, json{{"until_visible", ms(budget::kWindowStart)}},
                            json{{"stay", true}}}));
  // The first has hidden its window before the second comes.
  ASSERT_TRUE(wait_until([&] { return fs::exists(hidden); }, budget::kWindowStart)) << first.err();

  Launch second(user_, x_.display(), json::array(),
                {"https://example.com/x", "lorvix://auth/callback?code=1", "/home/someone/file.lrq",
                 "LORVIX://Second/Link", "lorvix://bad:99999/"},
                "second");
  EXPECT_EQ(second.process().wait_for(budget::kProcessExit), 0) << second.err();
  EXPECT_FALSE(fs::exists(user_.dir() / "second-report.json"));  // it never showed a page

  // The window came back: the first's steps ran to the end.
  ASSERT_TRUE(first.reported()) << first.err();
  ASSERT_TRUE(wait_until([&] { return first.err().find("lorvix://Second/Link") != std::string::npos; },
                          budget::kWindowStart))
      << first.err();

  Launch third(user_, x_.display(), json::array(), {}, "third");
  EXPECT_EQ(third.process().wait_for(budget::kProcessExit), 0) << third.err();
  std::this_thread::sleep_for(500ms);

  const std::string log = first.err();
  std::vector<std::string> routed;
  for (std::size_t at = log.find("\"url\""); at != std::string::npos; at = log.find("\"url\"", at + 1)) {
    std::size_t start = log.find('"', at + 5) + 1;
    routed.push_back(log.substr(start, log.find('"', start) - start));
  }
  // The log leaves out the query, where a sign-in callback carries its code.
  EXPECT_EQ(routed, (std::vector<std::string>{"lorvix://auth/callback", "lorvix://Second/Link"})) << log;
  first.process().kill(SIGTERM);
}

// After the first copy is killed outright, the next launch starts normally.
TEST_F(Window, TheNextLaunchStartsAfterTheFirstWasKilled) {
  Launch first(user_, x_.display(), json::array({json{{"stay", true}}}));
  ASSERT_TRUE(first.reported()) << first.err();
  first.process().kill(SIGKILL);
  ASSERT_TRUE(first.process().wait_for(budget::kProcessExit));
  ASSERT_TRUE(fs::exists(user_.instance_dir() / "instance.sock"));  // left behind

  Launch next(user_, x_.display(), json::array({js("return document.title;")}), {}, "next");
  ASSERT_TRUE(next.reported()) << next.err();
  EXPECT_EQ(next.report(), json::array({"Lorvix"}));
  EXPECT_EQ(next.process().wait_for(budget::kProcessExit), 0) << next.err();
}

// A fatal signal to the window's process, where JavaScriptCore has put its
// own handler over the crash reporter's by then, leaves the pending report
// and ends the process by that signal instead of spinning on.
TEST_F(Window, AFatalSignalEndsTheProcessAfterItsReport) {
  Launch launch(user_, x_.display(), json::array({js("return document.title;"), json{{"stay", true}}}));
  ASSERT_TRUE(launch.reported()) << launch.err();
  ASSERT_EQ(::kill(launch.process().pid(), SIGSEGV), 0);
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 128 + SIGSEGV) << launch.err();
  const std::string report = read(user_.dir() / "config" / User::kIdentifier / "pending-crash.json");
  EXPECT_NE(report.find("\"fatal signal SIGSEGV\""), std::string::npos) << report;
}

// With the tray up on a StatusNotifier host, closing the main window hides
// it and the process runs on; the tray's "显示主窗口" brings the window back,
// so does the host's primary click (Activate) on a hidden, minimised window,
// which comes back un-minimised and focused without opening the menu; "退出"
// ends the process with 0.
TEST_F(Window, WithTheTrayUpClosingHidesUntilQuit) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  testing::StatusNotifierWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ok());
  const fs::path hidden = user_.dir() / "hidden", minimised = user_.dir() / "minimised";
  // The page hears of its window's state a moment after the window changes.
  auto page_state = [](const char* want) {
    return js("const end = Date.now() + " + std::to_string(ms(budget::kWindowStart)) +
              "; while (document.visibilityState !== '" + want +
              "' && Date.now() < end) await new Promise(r => setTimeout(r, 20)); return document.visibilityState;");
  };
  const json focus = js(std::string(test_support::kPageHelpers) + "return !!(await until(() => document.hasFocus(), " +
                        test_support::page_ms(budget::kWindowStart) + "));");
  // The window is closed once the host shows the icon.
  const fs::path shown = user_.dir() / "shown";
  json steps = json::array({json{{"until_file", {shown.string(), ms(budget::kWindowStart)}}}, json{{"close", true}},
                            page_state("hidden"), json{{"mark", hidden.string()}},
                            json{{"until_visible", ms(budget::kWindowStart)}}, page_state("visible"),
                            json{{"hide", true}}, json{{"iconify", true}}, json{{"window_state", true}},
                            json{{"mark", minimised.string()}}, json{{"until_visible", ms(budget::kWindowStart)}},
                            focus, json{{"window_state", true}}, json{{"stay", true}}});
  Launch launch(user_, x_.display(), steps, {}, "first", {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  auto item = watcher.wait_for_item(budget::kWindowStart);
  ASSERT_TRUE(item) << launch.err();
  EXPECT_EQ(watcher.item_property(*item, "Title"), "Lorvix");
  EXPECT_EQ(watcher.item_flag(*item, "ItemIsMenu"), false);
  // The icon's own colours, in the protocol's ARGB order.
  const config::Icon icon = config::build_context().default_icon;
  const auto pixmaps = watcher.item_pixmaps(*item);
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 32);
  EXPECT_EQ(pixmaps[0].height, 32);
  ASSERT_EQ(pixmaps[0].argb.size(), icon.rgba.size());
  for (std::size_t p = 0; p < icon.rgba.size(); p += 4) {
    const std::string rgba{static_cast<char>(icon.rgba[p + 3]), static_cast<char>(icon.rgba[p]),
                           static_cast<char>(icon.rgba[p + 1]), static_cast<char>(icon.rgba[p + 2])};
    ASSERT_EQ(pixmaps[0].argb.substr(p, 4), rgba) << "pixel " << p / 4;
  }
  std::vector<std::string> labels;
  for (const auto& [id, label] : watcher.menu(*item)) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"显示主窗口", "退出"}));
  ASSERT_TRUE(wait_until([&] { return launch.err().find(kTrayShown) != std::string::npos; }, budget::kWindowStart))
      << launch.err();
  test_support::write_bytes(shown, "");

  ASSERT_TRUE(wait_until([&] { return fs::exists(hidden); }, budget::kWindowStart)) << launch.err();
  EXPECT_FALSE(launch.process().wait_for(0ms));  // still running
  EXPECT_TRUE(watcher.click(*item, "显示主窗口"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(minimised); }, budget::kWindowStart)) << launch.err();
  EXPECT_TRUE(watcher.activate(*item));
  ASSERT_TRUE(launch.reported()) << launch.err();
  json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump();
  // Minimised while hidden (an X server without a window manager keeps the
  // keyboard focus on a withdrawn window, so that is not asked here).
  EXPECT_EQ(r[8]["visible"], false);
  EXPECT_EQ(r[8]["iconified"], true);
  r[8] = nullptr;
  const json back = {{"visible", true}, {"iconified", false}, {"focused", true}, {"menu_open", false}};
  EXPECT_EQ(r, json::array({true, "open", "hidden", nullptr, true, "visible", nullptr, nullptr, nullptr, nullptr, true,
                            true, back, nullptr}));

  EXPECT_TRUE(watcher.click(*item, "退出"));
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
}

// An icon that nobody shows is no tray: on a desktop without a tray host
// (no StatusNotifier watcher, or one without a host) and without an X tray,
// closing the main window ends the process.
TEST_F(Window, WithoutATrayHostClosingEndsTheProcess) {
  for (const bool watcher_up : {false, true}) {
    SCOPED_TRACE(watcher_up ? "a watcher without a host" : "nothing on the bus");
    User user;
    testing::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    std::optional<testing::StatusNotifierWatcher> watcher;
    if (watcher_up) watcher.emplace(bus.address(), false);
    const fs::path go = user.dir() / "go";
    Launch launch(user, x_.display(), json::array({json{{"until_file", {go.string(), ms(budget::kWindowStart)}}},
                                                   json{{"close", true}}}),
                  {}, "first", {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    if (watcher) {
      ASSERT_TRUE(watcher->wait_for_item(budget::kWindowStart)) << launch.err();
    }
    test_support::write_bytes(go, "");
    EXPECT_EQ(launch.process().wait_for(budget::kWindowStart), 0) << launch.err();
    EXPECT_FALSE(fs::exists(user.dir() / "first-report.json"));  // the close was the end
    EXPECT_EQ(launch.err().find(kTrayShown), std::string::npos) << launch.err();
  }
}

// In an X system tray (a desktop without StatusNotifier), the icon that the
// tray embeds is shown: closing hides the window and the process runs on.
TEST_F(Window, InAnXTrayClosingHidesTheWindow) {
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ChildProcess::Options o;
  o.env = {"PATH=/usr/bin:/bin", "DISPLAY=" + x_.display(), "NO_AT_BRIDGE=1"};
  o.err = user_.dir() / "trayer-err.txt";
  ChildProcess trayer("trayer", {}, o);
  const fs::path go = user_.dir() / "go", hidden = user_.dir() / "hidden";
  Launch launch(user_, x_.display(),
                json::array({json{{"until_file", {go.string(), ms(budget::kWindowStart)}}}, json{{"close", true}},
                             json{{"mark", hidden.string()}}, json{{"stay", true}}}),
                {}, "first", {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(wait_until([&] { return launch.err().find(kTrayShown) != std::string::npos; }, budget::kWindowStart))
      << launch.err() << read(user_.dir() / "trayer-err.txt");
  test_support::write_bytes(go, "");
  ASSERT_TRUE(wait_until([&] { return fs::exists(hidden); }, budget::kWindowStart)) << launch.err();
  EXPECT_FALSE(launch.process().wait_for(0ms));  // still running, hidden
  ASSERT_TRUE(launch.reported()) << launch.err();
  EXPECT_EQ(launch.report(), json::array({true, "open", nullptr, nullptr}));
  launch.process().kill(SIGTERM);
}

// Without a tray (its icon cannot be written), closing the main window ends
// the process.
TEST_F(Window, WithoutATrayClosingEndsTheProcess) {
  test_support::write_bytes(user_.dir() / "cache" / User::kIdentifier / "tray", "a file where the icon folder goes");
  Launch launch(user_, x_.display(), json::array({json{{"close", true}}}));
  EXPECT_EQ(launch.process().wait_for(budget::kWindowStart), 0) << launch.err();
  EXPECT_FALSE(fs::exists(user_.dir() / "first-report.json"));  // the step after the close never ran
  EXPECT_NE(launch.err().find("[tray] 托盘图标初始化失败（不影响应用启动）："), std::string::npos) << launch.err();
}

// The theme the interface reports turns the window dark and stays through a
// reload; every finished load tries the material once, and the page is never
// marked for it. The hook's stores and the tray icon are in place.
TEST_F(Window, TheInterfaceThemeHoldsAcrossAReload) {
  const std::string probe =
      "return [matchMedia('(prefers-color-scheme: dark)').matches,"
      " document.documentElement.classList.contains('native-vibrancy')];";
  const fs::path shot = user_.dir() / "dark.png";
  json steps = json::array({js(probe), json{{"invoke", {{"cmd", "window_sync_theme"}, {"args", {{"dark", true}}}}}},
                            js(probe), js("localStorage.setItem('lr-theme', JSON.stringify('dark'));"
                               " setTimeout(() => location.reload(), 50); return 1;"), json{{"wait", 2000}},
                            // The reloaded page may take a while on a busy machine.
                            js(std::string(test_support::kPageHelpers) +
                               "await until(() => matchMedia('(prefers-color-scheme: dark)').matches, " +
                               test_support::page_ms(budget::kWindowStart) + ");" + probe),
                            json{{"snapshot", shot.string()}},
                            json{{"invoke", {{"cmd", "window_sync_theme"}, {"args", json::object()}}}}});
  Launch launch(user_, x_.display(), steps);
  ASSERT_TRUE(launch.reported()) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump();
  EXPECT_EQ(r[0], json::array({false, false}));
  EXPECT_EQ(r[1], json({{"ok", nullptr}}));
  EXPECT_EQ(r[2], json::array({true, false}));
  EXPECT_EQ(r[5], json::array({true, false}));
  EXPECT_EQ(r[7]["err"], "invalid args `dark` for command `window_sync_theme`: "
                         "command window_sync_theme missing required key dark");

  const std::string err = launch.err();
  std::size_t material = 0;
  for (std::size_t at = err.find("apply_vibrancy 失败"); at != std::string::npos;
       at = err.find("apply_vibrancy 失败", at + 1))
    ++material;
  // Two loads, the test's theme call, and the interface's own call after each
  // load; the interface may sync once more when the colour scheme it watches
  // flips, so this is a floor.
  EXPECT_GE(material, 5u) << err;
  for (const char* line : {"[app_config]", "[panic]", "[telemetry]", "[deep_link]", "[tray]", "[plugin]"})
    EXPECT_EQ(err.find(line), std::string::npos) << line << "\n" << err;
  const fs::path config = user_.dir() / "config" / User::kIdentifier;
  for (const char* db : {"telemetry-queue.db", "telemetry-history.db", "telemetry-perf-daily.db"})
    EXPECT_TRUE(fs::exists(config / db)) << db;
  EXPECT_TRUE(fs::exists(user_.dir() / "cache" / User::kIdentifier / "tray/lorvix-tray.png"));
  EXPECT_FALSE(fs::exists(config / "dev-mode.json"));  // no plugins, no file
}

// The real window on the sample library: the list shows a typeset formula
// and a picture served through the asset protocol.
TEST_F(Window, ShowsTheSampleLibraryWithAFormulaAndAPicture) {
  const fs::path lib = user_.dir() / "library";
  test_support::copy_sample_library(lib);
  const fs::path shot = fs::path(LORVIX_BINARY_DIR) / "e2e-artifacts/window-sample-library.png";
  fs::create_directories(shot.parent_path());
  json steps = json::array({
      js("localStorage.setItem('lr-libpath-history', JSON.stringify([" + json(lib.string()).dump() + "]));"
         " setTimeout(() => location.reload(), 50); return 1;"),
      json{{"wait", 1500}},
      // Typed into the search box as a user would, so that the card is in view.
      js("const box = () => document.querySelector('[data-lr-search]');"
         "const end = Date.now() + " + test_support::page_ms(budget::kWindowStart) + ";"
         "while (!box() && Date.now() < end) await new Promise(r => setTimeout(r, 25));"
         "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
         "set.call(box(), '抛物线'); box().dispatchEvent(new Event('input', {bubbles: true})); return true;"),
      js("const card = () => document.querySelector('.lr-card[data-qid=\"math-func-001\"]');"
         "const img = () => card()?.querySelector('img');"
         "for (let i = 0; i < 1200 && !(img()?.complete && img().naturalWidth > 0 && card().querySelector('.katex')); i++)"
         "  await new Promise(r => setTimeout(r, 25));"
         "return {cards: document.querySelectorAll('.lr-card[data-qid]').length,"
         " katex: card()?.querySelectorAll('.katex').length ?? 0,"
         " src: img()?.getAttribute('src') ?? null, width: img()?.naturalWidth ?? 0};"),
      json{{"snapshot", shot.string()}},
  });
  Launch launch(user_, x_.display(), steps);
  ASSERT_TRUE(launch.reported()) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump();
  const json& shown = r[3];
  EXPECT_GE(shown["cards"].get<int>(), 1) << shown;
  EXPECT_GT(shown["katex"].get<int>(), 0) << shown;
  ASSERT_TRUE(shown["src"].is_string()) << shown << launch.err();
  EXPECT_TRUE(shown["src"].get<std::string>().starts_with("asset://localhost/")) << shown;
  EXPECT_GT(shown["width"].get<int>(), 0) << shown;
  EXPECT_EQ(r[4], true);
}

}  // namespace
}  // namespace lorvix::desktop
