// The web import in the real window under a private X display: a hostile
// page from a loopback page server reached under a public-looking name is
// loaded into the hidden window from our own scheme, where its scripts,
// styles, pictures and navigations stay blocked and only the extractor runs;
// a result that the main window forges for that window is ignored.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/lines.hpp"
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

const std::string kPage = R"(<!doctype html><html><head><title>练习</title>
<meta http-equiv="refresh" content="0;url=http://pages.test/elsewhere">
<link rel="stylesheet" href="http://pages.test/style.css">
<style>article { display: none }</style>
<script>document.title = 'PWNED'; fetch('http://pages.test/beacon'); document.body && (document.body.innerHTML = 'PWNED');</script>
</head><body><nav>首页 | 目录</nav>
<article><h1>一元二次方程</h1>
<p>1. 解方程 <script type="math/tex">x^2-1=0</script>。</p>
<p>2. 看图填空 <img src="img/fig.png"> ______</p>
<script>window.location = 'http://pages.test/script-nav';</script>
</article><footer>版权</footer></body></html>)";

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, 'p');

TEST(WebImportWindow, AHostilePageIsReducedToItsTextInTheIsolatedWindow) {
  test_support::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  test_support::DesktopUser user;
  testing::RecordingPages pages;
  pages.page("/lessons/one.html", kPage);
  pages.page("/lessons/img/fig.png", kPng, "image/png");
  const fs::path lib = testing::empty_library(user);

  const json args = {{"libPath", lib.string()}, {"url", "http://pages.test/lessons/one.html"}};
  const json steps = json::array({
      json{{"route_http", {{"origin", "http://pages.test"}, {"port", pages.port()}}}},
      json{{"app_listen", "import-web-result"}},
      js("window.__fetch = window.__LORVIX_BRIDGE__.invoke('import_web_fetch', " + args.dump() +
         ").then(ok => ({ok}), err => ({err})); return true;"),
      json{{"until_window", {{"prefix", "import-web-"}, {"ms", 60000}}}},
      // Before the extractor's settle delay is over: the main window answers for it.
      js("await window.__LORVIX_BRIDGE__.emit('import-web-result', {label: window.__windowLabel,"
         " payload: {text: '\\\\begin{question}\\nforged\\n\\\\end{question}', images: [], title: ''}});"
         " return window.__windowLabel;"),
      js("return await window.__fetch;"),
      json{{"app_heard", "import-web-result"}},
      json{{"wait", 300}},
      json{{"until_window", {{"prefix", "import-web-"}, {"ms", 0}}}},
  });
  test_support::DesktopLaunch launch(kProgram, user, x.display(), steps);
  ASSERT_TRUE(launch.reported(budget::kWindowStart + budget::kServerStart)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();
  EXPECT_EQ(r[0], nullptr) << r[0];
  ASSERT_TRUE(r[3].is_string()) << r.dump() << launch.err();
  const std::string label = r[3];
  EXPECT_EQ(r[4], label);

  // The candidate holds the page's own text, not the forgery.
  ASSERT_TRUE(r[5].contains("ok")) << r[5] << launch.err();
  ASSERT_EQ(r[5]["ok"].size(), 1u) << r[5];
  const json& c = r[5]["ok"][0];
  EXPECT_EQ(c["source_type"], "web");
  EXPECT_EQ(c["source_ref"], "http://pages.test/lessons/one.html");
  const std::string tex = c["tex"];
  for (const char* kept : {"一元二次方程", "1. 解方程 $x^2-1=0$。", "2. 看图填空 [图片: fig.png] ______"})
    EXPECT_NE(tex.find(kept), std::string::npos) << kept << "\n" << tex;
  for (const char* gone : {"PWNED", "forged", "首页", "版权", "script-nav"})
    EXPECT_EQ(tex.find(gone), std::string::npos) << gone << "\n" << tex;

  // Both results reached the listeners, each under its real sender.
  ASSERT_EQ(r[6].size(), 2u) << r[6];
  EXPECT_EQ(r[6][0]["source"], "main");
  EXPECT_EQ(r[6][1]["source"], label);
  EXPECT_EQ(r[6][1]["payload"]["label"], label);
  EXPECT_EQ(r[6][1]["payload"]["payload"]["title"], "练习");
  // The hidden window is gone once the fetch returned.
  EXPECT_EQ(r[8], nullptr);

  // Only the application itself reached the page server: the page and its picture.
  EXPECT_EQ(pages.seen(), (std::vector<std::string>{"/lessons/one.html", "/lessons/img/fig.png"}));
  const fs::path snapshots = lib / ".pending-import" / ".snapshots";
  ASSERT_TRUE(fs::exists(snapshots));
  const auto id = fs::directory_iterator(snapshots)->path();
  EXPECT_EQ(test_support::read_text_or_empty(id / "fig.png"), kPng);
}

// pandoc's standalone page of a worksheet, its formulas in MathML: the
// hidden window's engine reads every block, the numbers of its lists, the
// formulas by their TeX and the table by its rows.
TEST(WebImportWindow, APandocWorksheetKeepsItsQuestionsFormulasAndTable) {
  test_support::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  test_support::DesktopUser user;
  testing::RecordingPages pages;
  pages.page("/worksheet.html",
             test_support::read_text_or_empty(fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/web/worksheet-mathml.html"));
  const fs::path lib = testing::empty_library(user);

  // The import dialog's own call, with no language model chosen.
  const json args = {{"libPath", lib.string()},
                     {"url", "http://pages.test/worksheet.html"},
                     {"aiProvider", nullptr},
                     {"aiModel", nullptr},
                     {"aiApiKey", nullptr}};
  const json steps = json::array({
      json{{"route_http", {{"origin", "http://pages.test"}, {"port", pages.port()}}}},
      json{{"app_listen", "import-web-result"}},
      js("return await window.__LORVIX_BRIDGE__.invoke('import_web_fetch', " + args.dump() +
         ").then(ok => ({ok}), err => ({err}));"),
      json{{"app_heard", "import-web-result"}},
  });
  test_support::DesktopLaunch launch(kProgram, user, x.display(), steps);
  ASSERT_TRUE(launch.reported(budget::kWindowStart + budget::kServerStart)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();
  ASSERT_TRUE(r[2].contains("ok")) << r[2] << launch.err();
  ASSERT_EQ(r[3].size(), 1u) << r[3];
  const std::string text = r[3][0]["payload"]["payload"]["text"];

  std::vector<std::string> numbered;
  lines::Splitter split(text);
  while (const auto line = split.next())
    if (line->size() > 2 && (*line)[0] >= '1' && (*line)[0] <= '9' && (*line)[1] == '.') numbered.emplace_back(line->substr(0, 2));
  EXPECT_EQ(numbered, (std::vector<std::string>{"1.", "2.", "3.", "4.", "5.", "6.", "7.", "8."})) << text;
  for (const char* kept : {R"(1. 已知集合 $A=\{x \mid x^2-3x+2\le 0\}$，则 $A$ 中元素的个数为（ ）)",
                           "\nA. 1　　B. 2　　C. 3　　D. 无数个\n",
                           R"(6. 行列式 $\begin{vmatrix} 2 & -1 \\ 3 & 4 \end{vmatrix}$ 的值为 ______。)",
                           "\n分数 | 90 | 80 | 70\n人数 | 5 | 12 | 3\n"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  // No formula's shown characters beside its TeX.
  EXPECT_EQ(text.find("≤"), std::string::npos) << text;
}

}  // namespace
}  // namespace lorvix::desktop
