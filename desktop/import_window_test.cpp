// A Word file dropped onto the real window under a private X display: the
// window's drop handler hands its path to the page, which extracts it and
// stages the candidates in the library's inbox folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/ooxml_zip.hpp"
#include "tests/support/xlsx_sheet.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/window_test.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace budget = test_support::budget;

const fs::path kProgram = LORVIX_LOCAL_BIN;

using test_support::js;

// Adds nothing to WindowTest; the name only groups the tests. Both write their input under user_,
// run a list of steps in a DesktopLaunch on x_'s display, then read the report by step position:
// r[2] is the wait for the library's cards and r[4] the last script's answer. A step put in before
// those shifts both indexes.
class ImportWindow : public test_support::WindowTest {};

TEST_F(ImportWindow, ADroppedWordFileIsStagedInTheInbox) {
  const fs::path lib = user_.dir() / "library";
  test_support::copy_sample_library(lib);
  // Kept outside the library, so the text found in the inbox later can only have come through the
  // drop. The name is searched for again at the end.
  const fs::path doc = user_.dir() / "elsewhere/拖入的卷.docx";
  fs::create_directories(doc.parent_path());
  test_support::write_bytes(
      doc, ::lorvix::testing::zip_bytes(
               {{"word/document.xml",
                 R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>1. 窗口拖入的题：计算 3+4</w:t></w:r></w:p>)"
                 R"(<w:p><w:r><w:t>2. 写出 5 的相反数</w:t></w:r></w:p></w:body></w:document>)"}}));
  const std::string ms = test_support::page_ms(20s);
  // The path list is dumped twice: once into JSON text, since localStorage holds only strings, and
  // once more to quote that text as a script literal. The reload waits 50 ms so that the step can
  // return its answer first, and the pause after it keeps the next script off the old page.
  const json steps = json::array({
      js("localStorage.setItem('lr-libpath-history', " + json(json::array({lib.string()}).dump()).dump() +
         "); setTimeout(() => location.reload(), 50); return true;"),
      json{{"wait", 1500}},
      js(std::string(test_support::kPageHelpers) +
         "return !!(await until(() => document.querySelector('.lr-card[data-qid]'), " +
         test_support::page_ms(budget::kWindowStart) + "));"),
      json{{"drop", {doc.string()}}},
      js(std::string(test_support::kPageHelpers) +
         "const t = await until(() => [...document.querySelectorAll('.lr-toast')].map(e => e.textContent)"
         ".find(x => x.includes('已加入待导入收件箱')), " +
         ms + "); return t;"),
  });
  test_support::DesktopLaunch launch(kProgram, user_, x_.display(), steps);
  ASSERT_TRUE(launch.reported(budget::kWindowStart + budget::kServerStart)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  // Checked before any indexing: on a non-const json array, an index past the end fills the gap
  // with nulls instead of failing.
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();
  EXPECT_EQ(r[2], true) << launch.err();
  ASSERT_TRUE(r[4].is_string()) << r[4] << launch.err();

  // All candidates are joined into one text, so the checks depend neither on folder names nor on
  // their order. If nothing could be read it stays empty and both searches fail.
  std::string staged;
  for (const auto& entry : fs::directory_iterator(lib / ".pending-import")) {
    if (auto bytes = os::read_regular_file(entry.path() / "candidate.json")) staged += *bytes;
  }
  EXPECT_NE(staged.find("窗口拖入的题"), std::string::npos) << staged;
  EXPECT_NE(staged.find("拖入的卷.docx"), std::string::npos) << staged;
}

// A large workbook dropped onto the window: its rows are staged off the
// window's thread, so the page hears each batch and the wizard counts them
// as they come.
TEST_F(ImportWindow, ALargeWorkbookIsCountedAsItsRowsAreStaged) {
  const fs::path lib = user_.dir() / "library";
  test_support::copy_sample_library(lib);
  // Also the upper bound for a midway count below; the toast check spells the number out as 1500,
  // so change the two together.
  constexpr int kRows = 1500;
  // The first row is the column heading. The sheet thus has 1501 rows, while the toast is expected
  // to count 1500.
  std::vector<std::vector<std::string>> rows = {{"题干"}};
  for (int i = 0; i < kRows; ++i) rows.push_back({"窗口大表第 " + std::to_string(i + 1) + " 题"});
  const fs::path book = user_.dir() / "elsewhere/大表.xlsx";
  fs::create_directories(book.parent_path());
  test_support::write_bytes(book, test_support::one_sheet_xlsx("S", rows).value());
  const std::string ms = test_support::page_ms(budget::kServerStart + budget::kWindowStart);
  // In the last script the observer is set before the confirming click, so that early counts are
  // not missed. It keeps a status only when it differs from the one before.
  const json steps = json::array({
      js("localStorage.setItem('lr-libpath-history', " + json(json::array({lib.string()}).dump()).dump() +
         "); setTimeout(() => location.reload(), 50); return true;"),
      json{{"wait", 1500}},
      js(std::string(test_support::kPageHelpers) +
         "return !!(await until(() => document.querySelector('.lr-card[data-qid]'), " +
         test_support::page_ms(budget::kWindowStart) + "));"),
      json{{"drop", {book.string()}}},
      // Through the wizard, keeping every status it shows.
      js(std::string(test_support::kPageHelpers) +
         "const next = await until(() => button('下一步'), " + ms + "); if (!next) return 'no wizard'; next.click();"
         "const go = await until(() => button('确认导入'), " + ms + "); if (!go) return 'no confirm';"
         "const dialog = document.querySelector('[role=dialog]'); const seen = [];"
         "new MutationObserver(() => { const s = dialog.querySelector('[role=status]')?.textContent;"
         "  if (s && seen[seen.length - 1] !== s) seen.push(s); }).observe(dialog, {subtree: true, childList: true, characterData: true});"
         "go.click();"
         "const toast = await until(() => [...document.querySelectorAll('.lr-toast')].map(e => e.textContent)"
         "  .find(x => x.includes('已加入待导入收件箱')), " + ms + ");"
         "return {toast, seen};"),
  });
  test_support::DesktopLaunch launch(kProgram, user_, x_.display(), steps);
  ASSERT_TRUE(launch.reported(budget::kWindowStart + 2 * budget::kServerStart)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();
  // If a wizard button never appeared, the script answers with a plain string such as 'no wizard',
  // which stops the test here and is printed.
  ASSERT_TRUE(r[4].is_object()) << r[4] << launch.err();
  EXPECT_NE(r[4]["toast"].get<std::string>().find("1500 题"), std::string::npos) << r[4];
  // Counts between the first and the last: the page heard the batches while the rows were staged.
  bool midway = false;
  for (const auto& s : r[4]["seen"]) {
    const std::string text = s.get<std::string>();
    const auto at = text.find("已准备 ");
    if (at == std::string::npos) continue;
    // Both find and size count bytes, so the cut falls right after the prefix even though its
    // characters take several bytes each. stoi then stops at the first non-digit: "已准备 400 题"
    // gives 400.
    const int n = std::stoi(text.substr(at + std::string_view("已准备 ").size()));
    // Strict at both ends: 0 or 1500 proves nothing, while a single 400 is enough.
    midway = midway || (n > 0 && n < kRows);
  }
  EXPECT_TRUE(midway) << r[4];
}

}  // namespace
}  // namespace lorvix::desktop
