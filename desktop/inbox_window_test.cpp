// The inbox in the real window under a private X display: a candidate
// staged by the real command shows in the inbox, and approving it from the
// review pane writes its question file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/png_pixels.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/window_test.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace budget = test_support::budget;

const fs::path kProgram = LORVIX_LOCAL_BIN;
const fs::path kArtifacts = LORVIX_E2E_ARTIFACTS;

using test_support::js;

class InboxWindow : public test_support::WindowTest {};

// The library opened in the window, `tex` staged behind the page's back and
// the page loaded again (it reads the inbox afresh): six steps; a seventh
// runs `then` once the cards are there.
json staged_then(const fs::path& lib, const std::string& tex, const std::string& then) {
  return json::array({
      js("localStorage.setItem('lr-libpath-history', " + json(json::array({lib.string()}).dump()).dump() +
         "); setTimeout(() => location.reload(), 50); return true;"),
      json{{"wait", 1500}},
      js(std::string(test_support::kPageHelpers) +
         "return !!(await until(() => document.querySelector('.lr-card[data-qid]'), " +
         test_support::page_ms(budget::kWindowStart) + "));"),
      json{{"invoke",
            {{"cmd", "import_stage_text"},
             {"args", {{"libPath", lib.string()}, {"fileName", "window.tex"}, {"content", tex}}}}}},
      js("setTimeout(() => location.reload(), 50); return true;"),
      json{{"wait", 1500}},
      js(std::string(test_support::kPageHelpers) + "await until(() => document.querySelector('.lr-card[data-qid]'), " +
         test_support::page_ms(budget::kWindowStart) + ");" + then),
  });
}

TEST_F(InboxWindow, AStagedCandidateIsApprovedIntoItsQuestionFile) {
  const fs::path lib = user_.dir() / "library";
  test_support::copy_sample_library(lib);
  const std::string tex =
      "%%LORVIX-META v=0.1\n%% id: inbox-window-1\n%% type: 单选题\n%% subject: 数学\n%% answer: [A]\n%%END-META\n\n"
      "\\begin{question}\n窗口里入库的题：$1+1=$\n\\begin{choices}\n\\item* $2$\n\\item $3$\n\\end{choices}\n"
      "\\end{question}\n";
  const std::string ms = test_support::page_ms(10s);
  const json steps = staged_then(lib, tex,
                                 "button('收件箱').click();"
                                 "const c = await until(() => document.querySelector('.lr-inbox-card'), " + ms + ");"
                                 "if (!c) return null; const text = c.textContent; c.click();"
                                 "const approve = await until(() => { const b = button('入库'); return b && !b.disabled && b; }, " +
                                     ms + ");"
                                 "if (!approve) return {card: text, approve: false}; approve.click();"
                                 "await until(() => !document.querySelector('.lr-inbox-card'), " + ms + ");"
                                 "return {card: text, left: document.querySelectorAll('.lr-inbox-card').length};");
  test_support::DesktopLaunch launch(kProgram, user_, x_.display(), steps);
  ASSERT_TRUE(launch.reported(budget::kWindowStart + budget::kServerStart)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();
  EXPECT_EQ(r[2], true) << launch.err();
  EXPECT_FALSE(r[3].contains("err")) << r[3];
  ASSERT_TRUE(r[6].is_object()) << r[6] << launch.err();
  EXPECT_NE(r[6]["card"].get<std::string>().find("窗口里入库的题"), std::string::npos) << r[6];
  EXPECT_EQ(r[6]["left"], 0) << r[6];

  const fs::path written = lib / "items/inbox-window-1.q/source.lrq";
  auto bytes = os::read_regular_file(written);
  ASSERT_TRUE(bytes) << written;
  EXPECT_NE(bytes->find("窗口里入库的题"), std::string::npos) << *bytes;
}

// A card draws its formulas as the page draws them anywhere else: the
// card's stem, painted in the real window, matches a copy of the same card
// laid out without the card's two-line cut, pixel for pixel.
TEST_F(InboxWindow, ACardDrawsItsFormulasAsTheReviewDoes) {
  const fs::path lib = user_.dir() / "library";
  test_support::copy_sample_library(lib);
  const fs::path shot = user_.dir() / "card.png";
  const std::string tex =
      "%%LORVIX-META v=0.1\n%% id: inbox-window-2\n%% type: 单选题\n%% subject: 数学\n%% answer: [A]\n%%END-META\n\n"
      "\\begin{question}\n已知函数 $y=x^3$，则 $f'(1)=$\n\\begin{choices}\n\\item* $3$\n\\item $1$\n\\end{choices}\n"
      "\\end{question}\n";
  const std::string ms = test_support::page_ms(10s);
  // The copy keeps every class of the card; only the cut goes, from whichever box holds it.
  const std::string lay_out =
      "const box = (c) => { const r = c.querySelector('.lr-inbox-stem .katex').getBoundingClientRect();"
      " return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)]; };"
      // Measured once its fonts are in and it has stopped moving (a loaded
      // machine lays the pane out late).
      "const steady = async (c) => { await document.fonts.ready; let last = '', same = 0;"
      " return until(() => { const k = c.querySelector('.lr-inbox-stem .katex') && JSON.stringify(box(c));"
      " same = k && k === last ? same + 1 : 0; last = k; return same >= 4; }, " + ms + "); };"
      "button('收件箱').click();"
      "const card = await until(() => document.querySelector('.lr-inbox-card'), " + ms + "); if (!card) return null;"
      "if (!await steady(card)) return 'the card kept moving';"
      "const copy = card.cloneNode(true); const at = card.getBoundingClientRect();"
      "Object.assign(copy.style, {position: 'fixed', left: (at.left + 640) + 'px', top: (at.top + 240) + 'px',"
      " width: at.width + 'px', height: at.height + 'px', zIndex: 1000});"
      "for (const el of [copy.querySelector('.lr-inbox-stem'), ...copy.querySelectorAll('.lr-inbox-stem *')])"
      " Object.assign(el.style, {webkitLineClamp: 'unset', maxHeight: 'none'}),"
      " getComputedStyle(el).display === '-webkit-box' && (el.style.display = 'block');"
      "document.body.appendChild(copy);"
      "if (!await steady(copy) || !await steady(card)) return 'the copy kept moving';"
      "return {card: box(card), copy: box(copy)};";
  json steps = staged_then(lib, tex, lay_out);
  steps.push_back(json{{"snapshot", shot.string()}});
  test_support::DesktopLaunch launch(kProgram, user_, x_.display(), steps);
  ASSERT_TRUE(launch.reported(budget::kWindowStart + budget::kServerStart)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << launch.err();
  ASSERT_TRUE(r[6].is_object()) << r[6] << launch.err();
  std::error_code ec;
  fs::create_directories(kArtifacts, ec);
  fs::copy_file(shot, kArtifacts / "window-inbox-card-formula.png", fs::copy_options::overwrite_existing, ec);

  auto pixels = test_support::read_png(shot);
  ASSERT_TRUE(pixels) << shot;
  const auto crop = [](const json& b) {
    return test_support::Crop{b[0].get<std::uint32_t>(), b[1].get<std::uint32_t>(), b[2].get<std::uint32_t>(),
                              b[3].get<std::uint32_t>()};
  };
  const auto d = test_support::compare_crops(*pixels, crop(r[6]["card"]), crop(r[6]["copy"]));
  EXPECT_GT(d.ink, 20u) << "the formula is painted at all: " << r[6];
  EXPECT_LT(d.differing, 0.02) << "the card's formula differs from the same formula laid out freely: " << r[6];
}

}  // namespace
}  // namespace lorvix::desktop
