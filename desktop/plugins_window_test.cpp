// A WAT plugin's panel in the real window under a private X display: served
// through the plugin-panel scheme into the settings dialog, talking to its
// plugin over the private channel, confined by its policy and closed again
// once developer mode is off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/window_test.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::DesktopLaunch;
using test_support::DesktopUser;
namespace budget = test_support::budget;

const fs::path kProgram = LORVIX_LOCAL_BIN;

using test_support::js;

// The panel reports to the window what it sees and what its calls answer.
constexpr const char* kPanelScript = R"(
const report = (x) => parent.postMessage({panelReport: x}, '*');
addEventListener('message', (e) => {
  if (!e.data || e.data.type !== 'init') return;
  const port = e.ports[0];
  port.onmessage = (m) => report({reply: m.data});
  report({init: e.data.sessionNonce, inline: window.__inline === true, bridge: typeof window.__LORVIX_BRIDGE__});
  port.postMessage({method: 'kv.set', requestId: 'forged', sessionNonce: '0'.repeat(48), params: {key: 'greeting', value: 'forged'}});
  port.postMessage({method: 'kv.set', requestId: 'r1', sessionNonce: e.data.sessionNonce, params: {key: 'greeting', value: '你好面板'}});
});
)";

// Lays out a plugin on disk as already installed, enabled and authorised, before any process
// starts, so the test can go straight to opening its panel.
class PluginPanelWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so nothing is launched without a
    // display.
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    fs::create_directories(LORVIX_E2E_ARTIFACTS);
    const fs::path dir = user_.data_dir() / "plugins" / "kvpanel";
    fs::create_directories(dir);
    // The id returns in the folder name, the data-plugin attribute, the frame's title and the
    // panel's address; a new id has to be changed in all of them. The file names under backend and
    // panel must match the files written below.
    const json manifest = {{"id", "kvpanel"},     {"name", "键值面板"},  {"version", "1.0.0"},
                           {"minAppVersion", "0.1.0"}, {"author", "测试"}, {"description", ""},
                           {"backend", {{"wasm", "plugin.wasm"}, {"hooks", json::array()}}},
                           {"panel", {{"entry", "index.html"}, {"title", "键值"}}},
                           {"permissions", {"kv.readwrite"}}};
    test_support::write_bytes(dir / "manifest.json", manifest.dump());
    // The inline script comes first, so if it were allowed to run, its flag would be set by the
    // time panel.js reports it.
    test_support::write_bytes(dir / "index.html",
                              "<!doctype html><meta charset=utf-8><script>window.__inline = true;</script>"
                              "<script src=\"panel.js\"></script><p>键值面板</p>");
    test_support::write_bytes(dir / "panel.js", kPanelScript);
    // Stored under the name the manifest's backend gives. The copy throws if the test plugin has
    // not been built.
    fs::copy_file(fs::path(LORVIX_BINARY_DIR) / "test-plugins/echo.wasm", dir / "plugin.wasm");
    // The manifest is embedded as a string, the same text as in manifest.json, not as a nested
    // object. The authorised permissions repeat the one the manifest asks for.
    const json registry = {{"entries",
                            {{{"manifest_json", manifest.dump()},
                              {"enabled", true},
                              {"authorized_permissions", {"kv.readwrite"}},
                              {"install_dir", dir.string()},
                              {"source", "user"}}}}};
    test_support::write_bytes(user_.data_dir() / "plugins" / "registry.json", registry.dump());
    // Developer mode is on from the first start; the test turns it off later through a command in
    // the running window.
    test_support::write_bytes(user_.dir() / "config" / DesktopUser::kIdentifier / "dev-mode.json", R"({"enabled":true})");
    lib_ = user_.dir() / "library";
    test_support::copy_sample_library(lib_);
  }

  test_support::Xvfb x_;
  DesktopUser user_;
  fs::path lib_;
};

// The panel posts its reports to the window, where the third step collects them. That listener is
// added before the panel is opened, so the init report can't be missed. The page is not reloaded
// between the later steps, so the frame and the listener are still there when the last step loads
// the panel again.
TEST_F(PluginPanelWindow, APanelTalksToItsPluginOnlyThroughItsChannel) {
  const std::string helpers = test_support::kPageHelpers;
  const std::string window_ms = test_support::page_ms(budget::kWindowStart);
  // An expression without a semicolon, as it is spliced into an assignment in two scripts.
  const std::string frame = "document.querySelector('iframe[title=\"plugin-panel-kvpanel\"]')";
  // The last script empties the list and attaches its load listener before setting src, so neither
  // an old report nor an early load event can mislead it. It waits for the load or 10 s, then one
  // more second for a late report.
  const json steps = json::array({
      js("localStorage.setItem('lr-libpath-history', " + json(json::array({lib_.string()}).dump()).dump() +
         "); setTimeout(() => location.reload(), 50); return true;"),
      json{{"wait", 1500}},
      js(helpers +
         "window.__reports = []; addEventListener('message', e => { if (e.data && e.data.panelReport)"
         " window.__reports.push(e.data.panelReport); });"
         "await until(() => document.querySelector('.lr-card[data-qid]'), " + window_ms + ");"
         "button('帮助').click(); (await until(() => item('偏好设置'), 5000)).click();"
         "(await until(() => [...document.querySelectorAll('[role=tab]')].find(b => b.textContent === '插件'), 5000)).click();"
         "const row = await until(() => document.querySelector('[data-plugin=\"kvpanel\"]'), 10000);"
         "(await until(() => [...row.querySelectorAll('button')].find(b => b.textContent === '打开面板'), 10000)).click();"
         "await until(() => window.__reports.some(r => r.reply), 20000);"
         "const f = " + frame + ";"
         "return {src: f && f.src, sandbox: f && f.getAttribute('sandbox'), reports: window.__reports};"),
      json{{"snapshot", (fs::path(LORVIX_E2E_ARTIFACTS) / "plugins-panel-window.png").string()}},
      json{{"invoke", {{"cmd", "dev_mode_set"}, {"args", {{"enabled", false}}}}}},
      // The same frame loaded again: the page is refused and its script never reports.
      js(helpers + "window.__reports = []; const f = " + frame + ";"
         "const loaded = new Promise(r => f.addEventListener('load', r, {once: true})); f.src = f.src;"
         "await Promise.race([loaded, sleep(10000)]); await sleep(1000); return window.__reports;"),
  });
  DesktopLaunch launch(kProgram, user_, x_.display(), steps);
  ASSERT_TRUE(launch.reported(budget::kWindowStart + budget::kServerStart)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  const json r = launch.report();
  // The report is const and indexed up to 5 below, so a short one must stop the test here.
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();

  const json& opened = r[2];
  EXPECT_EQ(opened["src"], "plugin-panel://localhost/kvpanel/index.html") << opened << launch.err();
  // Compared whole: an added allow-same-origin, which would give the frame back its own origin,
  // fails here.
  EXPECT_EQ(opened["sandbox"], "allow-scripts");
  // The forged call is posted before r1, and any reply ends the script's wait. An answer to the
  // forged one would show up as a third report or as a wrong requestId in the second.
  ASSERT_EQ(opened["reports"].size(), 2u) << opened;  // the init, one reply: the forged nonce got none
  const json& init = opened["reports"][0];
  EXPECT_EQ(init["inline"], false) << "the policy blocks inline scripts";
  EXPECT_EQ(init["bridge"], "undefined");
  const std::string nonce = init["init"].get<std::string>();
  // As long as the 48 zeros of the forged nonce, so the two calls differ in the nonce's value and
  // not in its length.
  EXPECT_EQ(nonce.size(), 48u);
  // The whole reply is compared, so an extra field such as an error fails as well.
  EXPECT_EQ(opened["reports"][1]["reply"], (json{{"requestId", "r1"}, {"result", json::object()}, {"sessionNonce", nonce}}));

  // The database is searched as raw bytes once the process has ended. Finding the real value first
  // shows that the search for the forged one did not run over empty text.
  const std::string kv = test_support::read_text_or_empty(user_.data_dir() / "plugins/kvpanel/kv.sqlite");
  EXPECT_NE(kv.find("你好面板"), std::string::npos);
  EXPECT_EQ(kv.find("forged"), std::string::npos);
  // The refusal checked next means something only if this command really switched the mode off.
  EXPECT_FALSE(r[4].contains("err")) << r[4];
  // The panel's script reports as soon as it gets its init message, so an empty list means that
  // not even that first report came.
  EXPECT_EQ(r[5], json::array()) << "with developer mode off the panel is not served";
}

}  // namespace
}  // namespace lorvix::desktop
