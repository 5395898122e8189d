// The web import in the real window under a private X display, with a page
// whose load never finishes: it refreshes itself at once, each time before the
// extractor's settle delay is over, so its window never reports. The fetch
// gives up after its 30 s wait with the timeout message, and the hidden
// window is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop/web_pages_fixture.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/window_test.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace budget = test_support::budget;

const fs::path kProgram = LORVIX_LOCAL_BIN;

using test_support::js;

// "." is the document's own folder in the isolated scheme: a navigation the
// window allows, to the same document again.
const std::string kPage = R"(<!doctype html><html><head><title>永不就绪</title>
<meta http-equiv="refresh" content="0; url=.">
</head><body><article><p>1. 解方程 x+1=2。</p></article></body></html>)";

TEST(WebImportWindow, ASilentPageIsClosedAfterTheWait) {
  test_support::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  test_support::DesktopUser user;
  testing::RecordingPages pages;
  pages.page("/silent.html", kPage);
  const fs::path lib = testing::empty_library(user);

  const json args = {{"libPath", lib.string()}, {"url", "http://pages.test/silent.html"}};
  const json steps = json::array({
      json{{"route_http", {{"origin", "http://pages.test"}, {"port", pages.port()}}}},
      json{{"app_listen", "import-web-result"}},
      js("window.__started = Date.now(); window.__fetch = window.__LORVIX_BRIDGE__.invoke('import_web_fetch', " +
         args.dump() + ").then(ok => ({ok}), err => ({err})); return true;"),
      json{{"until_window", {{"prefix", "import-web-"}, {"ms", 60000}}}},
      js("const r = await window.__fetch; return {r, ms: Date.now() - window.__started};"),
      json{{"app_heard", "import-web-result"}},
      json{{"until_window", {{"prefix", "import-web-"}, {"ms", 0}}}},
  });
  test_support::DesktopLaunch launch(kProgram, user, x.display(), steps);
  ASSERT_TRUE(launch.reported(budget::kWindowStart + budget::kServerStart + std::chrono::seconds(30))) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();
  ASSERT_TRUE(r[3].is_string()) << "the hidden window was never opened: " << r.dump() << launch.err();

  // The outcome: the timeout, after the whole wait.
  const json& outcome = r[4]["r"];
  ASSERT_TRUE(outcome.contains("err")) << r[4] << launch.err();
  EXPECT_EQ(outcome["err"]["code"], "E-CMD-IMPORT-WEB_FETCH") << outcome;
  EXPECT_NE(outcome.dump().find("抓取超时（30s 内页面未就绪或无内容），请检查链接或手动复制粘贴"), std::string::npos)
      << outcome;
  EXPECT_GE(r[4]["ms"].get<double>(), 30000.0) << r[4];
  // Nothing was reported, and the window is gone.
  EXPECT_EQ(r[5], json::array()) << r[5];
  EXPECT_EQ(r[6], nullptr) << r[6];

  // The reloads came from our own scheme: the page server saw one request.
  EXPECT_EQ(pages.seen(), std::vector<std::string>{"/silent.html"});
  // The import ended before any image or candidate was kept.
  EXPECT_FALSE(fs::exists(lib / ".pending-import" / ".snapshots"));
}

}  // namespace
}  // namespace lorvix::desktop
