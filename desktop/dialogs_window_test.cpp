// The file dialogs as a new teacher meets them in the real window: the page's
// own calls (its buttons, not hand-made invokes) open the shell's chooser
// with the settings the page asked for, and what is picked reaches the page.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/window_test.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace budget = test_support::budget;
using test_support::page_ms;

const fs::path kProgram = LORVIX_LOCAL_BIN;
const fs::path kArtifacts = LORVIX_E2E_ARTIFACTS;

using test_support::js;

std::string page(const std::string& body) { return std::string(test_support::kPageHelpers) + body; }

void keep(const fs::path& shot, const std::string& name) {
  std::error_code ec;
  fs::create_directories(kArtifacts, ec);
  fs::copy_file(shot, kArtifacts / name, fs::copy_options::overwrite_existing, ec);
}

// "打开题库" on the first screen of a fresh user opens a folder chooser; the
// folder picked there opens as the library. "添加媒体" in the editor asks for
// several files under its media filter.
TEST(WindowDialogs, AFolderPickedByOpenLibraryOpensTheLibrary) {
  test_support::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  test_support::DesktopUser user;
  const fs::path lib = user.dir() / "我的题库";
  test_support::copy_sample_library(lib);
  const fs::path shot = user.dir() / "opened.png";

  const json steps = json::array({
      js(page("const open = await until(() => button('打开题库'), " + page_ms(budget::kWindowStart) +
              "); if (!open) return 'no button';"
              "open.click(); return true;")),
      json{{"answer_dialog", {{"response", "ok"}, {"path", lib.string()}}}},
      js(page("await until(() => document.querySelector('.lr-card[data-qid]'), " + page_ms(budget::kWindowStart) + ");"
              "return {cards: document.querySelectorAll('.lr-card[data-qid]').length,"
              " history: JSON.parse(localStorage.getItem('lr-libpath-history') || '[]')};")),
      json{{"snapshot", shot.string()}},
      js(page("const c = document.querySelector('.lr-card[data-qid]'); if (!c) return 'no card';"
              "const r = c.getBoundingClientRect();"
              "c.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: r.x + 20, clientY: r.y + 10}));"
              "const edit = await until(() => item('编辑题目'), 5000); if (!edit) return 'no menu'; edit.click();"
              "const add = await until(() => button('添加媒体'), 10000); if (!add) return 'no editor';"
              "add.click(); return true;")),
      json{{"answer_dialog", {{"response", "cancel"}}}},
  });
  test_support::DesktopLaunch launch(kProgram, user, x.display(), steps);
  ASSERT_TRUE(launch.reported()) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_TRUE(r.is_array() && r.size() == steps.size()) << r.dump() << launch.err();

  EXPECT_EQ(r[0], true) << r[0];
  EXPECT_EQ(r[1]["title"], "选择题库文件夹") << r[1];
  EXPECT_EQ(r[1]["with"]["action"], "select-folder") << r[1];
  EXPECT_EQ(r[1]["with"]["multiple"], false);
  // A fresh user's chooser opens in the home folder, not on the list of recent files.
  EXPECT_EQ(r[1]["with"]["folder"], (user.dir() / "home").string()) << r[1];
  ASSERT_TRUE(r[2].is_object()) << r[2] << launch.err();
  EXPECT_GT(r[2]["cards"].get<int>(), 0) << r[2];
  EXPECT_EQ(r[2]["history"], json::array({lib.string()}));
  EXPECT_EQ(r[3], true);
  keep(shot, "window-opened-library.png");

  EXPECT_EQ(r[4], true) << r[4];
  EXPECT_EQ(r[5]["title"], "选择要导入的媒体文件") << r[5];
  EXPECT_EQ(r[5]["with"]["action"], "open");
  EXPECT_EQ(r[5]["with"]["multiple"], true);
  ASSERT_EQ(r[5]["with"]["filters"].size(), 1u) << r[5];
  EXPECT_EQ(r[5]["with"]["filters"][0]["name"], "媒体");
  const json patterns = r[5]["with"]["filters"][0]["patterns"];
  for (const char* p : {"*.png", "*.mp3", "*.mp4"})
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), p), patterns.end()) << p << " " << patterns;
}

// With a library open, "打开其它题库…" of the switcher opens beside it.
TEST(WindowDialogs, AnotherLibraryIsLookedForBesideTheOpenOne) {
  test_support::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  test_support::DesktopUser user;
  const fs::path lib = user.dir() / "题库们" / "我的题库";
  test_support::copy_sample_library(lib);
  const json steps = json::array({
      js("localStorage.setItem('lr-libpath-history', " + json(json::array({lib.string()}).dump()).dump() +
         "); setTimeout(() => location.reload(), 50); return true;"),
      json{{"wait", 1500}},
      js(page("await until(() => document.querySelector('.lr-card[data-qid]'), " + page_ms(budget::kWindowStart) + ");"
              "const s = document.querySelector('[aria-label=\"切换题库\"]'); if (!s) return 'no switcher'; s.click();"
              "const other = await until(() => item('打开其它题库'), 5000); if (!other) return 'no entry';"
              "other.click(); return true;")),
      json{{"answer_dialog", {{"response", "cancel"}}}},
  });
  test_support::DesktopLaunch launch(kProgram, user, x.display(), steps);
  ASSERT_TRUE(launch.reported()) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_TRUE(r.is_array() && r.size() == steps.size()) << r.dump() << launch.err();
  EXPECT_EQ(r[2], true) << r[2];
  EXPECT_EQ(r[3]["title"], "选择题库文件夹") << r[3];
  EXPECT_EQ(r[3]["with"]["folder"], lib.parent_path().string()) << r[3];
}

}  // namespace
}  // namespace lorvix::desktop
