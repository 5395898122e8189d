// The exam composer in the real window: the basket opened as a composer, the
// exam exported through the real renderer, and the PDF viewer drawing its
// first page with its worker loaded from the application's own scheme.
#include <gtest/gtest.h>

#include <fstream>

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

const fs::path kProgram = LORVIX_LOCAL_BIN;

using test_support::js;

// Put in front of each script below that calls until, button, type or sleep; the seeding step uses
// none of them and goes without.
const char* const kHelpers = test_support::kPageHelpers;

// The steps run in order inside the launched program, and the report holds one result per step,
// read here by index: 2 is the composer script, 3 the snapshot, 4 the click on save, 5 the
// answered dialog, 6 the toast. A step added or removed in between shifts each later index.
TEST(Window, TheExportedExamIsDrawnByTheViewerWithItsWorkerFromTheAppScheme) {
  test_support::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  test_support::DesktopUser user;
  const fs::path lib = user.dir() / "library";
  test_support::copy_sample_library(lib);
  const fs::path shot = user.dir() / "pdf.png";
  const fs::path save_shot = user.dir() / "save-dialog.png";
  const fs::path out = user.dir() / "out";
  fs::create_directories(out);

  // The basket is keyed by the library's path, so it must be the same string as in the history
  // entry. The composer script waits for exactly three group items, one per id here; change both
  // together.
  const json basket = json{{lib.string(), json::array({"math-func-001", "math-func-003", "math-func-004"})}};
  // The stored values are dumped twice: the inner dump makes the JSON text the page will parse,
  // the outer one quotes it as a JavaScript string literal, so ["/a"] becomes "[\"/a\"]". The
  // reload is put off by 50 ms so that the script can return its result before its page goes away.
  // The composer script returns early with the name of the stage it got stuck in, and replaces
  // window.Worker before the export click, since a worker started earlier would not be recorded.
  const json steps = json::array({
      js("localStorage.setItem('lr-libpath-history', " + json(json::array({lib.string()}).dump()).dump() + ");"
         "localStorage.setItem('lr-basket-by-library', " + json(basket.dump()).dump() + ");"
         "setTimeout(() => location.reload(), 50); return true;"),
      json{{"wait", 1500}},
      js(std::string(kHelpers) +
         "if (!await until(() => document.querySelector('.lr-card[data-qid]'), " + test_support::page_ms(budget::kWindowStart) + ")) return {stage: 'library'};"
         // Every worker the page starts, and whether it failed to load.
         "const started = []; const Base = window.Worker;"
         "window.Worker = class extends Base { constructor(u, o) { super(u, o); const w = {url: new URL(String(u), location.href).href, failed: false};"
         "  started.push(w); this.addEventListener('error', () => { w.failed = true; }); } };"
         "button('组卷篮').click();"
         "const go = await until(() => button('导出组卷'), 10000); if (!go) return {stage: 'drawer'}; go.click();"
         "const name = await until(() => document.querySelector('.lr-paper-info input'), 10000);"
         "if (!name) return {stage: 'composer'};"
         "await until(() => document.querySelectorAll('.lr-group-item').length === 3, 10000);"
         "type(name, '窗口冒烟');"
         "await sleep(300); button('导出 PDF').click();"
         "const canvas = await until(() => document.querySelector('canvas.lr-pdf-canvas[data-drawn]'), " + test_support::page_ms(budget::kTexCompile) + ");"
         "const bar = document.querySelector('.lr-error-bar');"
         "if (!canvas) return {stage: 'viewer', error: bar ? bar.textContent : null};"
         "const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;"
         "let dark = 0; for (let i = 0; i < d.length; i += 4) if (d[i] < 128 && d[i + 3] > 0) dark++;"
         "canvas.scrollIntoView();"
         "return {stage: 'drawn', label: document.querySelector('.lr-pdf-page-label').textContent,"
         " width: canvas.width, dark, workers: started, origin: location.origin};"),
      json{{"snapshot", shot.string()}},
      // "保存 PDF" proposes the paper's name with the PDF filter; the copy lands where it was saved.
      js(std::string(kHelpers) + "button('保存 PDF').click(); return true;"),
      json{{"answer_dialog", {{"response", "ok"}, {"folder", out.string()}, {"screen", save_shot.string()}}}},
      js(std::string(kHelpers) +
         "return !!await until(() => [...document.querySelectorAll('.lr-toast')].find(t => t.textContent.includes('PDF 已保存')), 30000);"),
  });
  // Declared after the display and the user, so it is destroyed before them.
  test_support::DesktopLaunch launch(kProgram, user, x.display(), steps);
  // One wait covers the whole run, hence the start of the window and the TeX compile added
  // together.
  ASSERT_TRUE(launch.reported(budget::kWindowStart + budget::kTexCompile)) << launch.err();
  EXPECT_EQ(launch.process().wait_for(budget::kProcessExit), 0) << launch.err();
  json r = launch.report();
  ASSERT_TRUE(r.is_array() && r.size() == steps.size()) << r.dump() << launch.err();

  const json& drawn = r[2];
  // Fatal on purpose: a script that stopped early returns no label, width or workers, and the
  // lookups below go through a const reference, which must not be given a missing key.
  ASSERT_EQ(drawn.value("stage", ""), "drawn") << drawn.dump() << launch.err();
  // Only the page number is pinned; the total after the slash may change with the sample
  // questions.
  EXPECT_TRUE(drawn["label"].get<std::string>().starts_with("第 1 / ")) << drawn;
  EXPECT_GT(drawn["width"].get<int>(), 300);
  // Counts pixels whose red value is below 128 and whose alpha is not zero. A white page gives 0,
  // and so does an untouched canvas, whose pixels are black but transparent.
  EXPECT_GT(drawn["dark"].get<int>(), 500) << "the page is blank";
  ASSERT_EQ(drawn["workers"].size(), 1u) << drawn;
  const std::string worker = drawn["workers"][0]["url"];
  EXPECT_TRUE(worker.starts_with(drawn["origin"].get<std::string>() + "/assets/") && worker.ends_with(".mjs")) << worker;
  EXPECT_EQ(drawn["workers"][0]["failed"], false);
  EXPECT_EQ(drawn["origin"], "lorvix-app://localhost");
  EXPECT_EQ(r[3], true);
  // This copy throws when it fails, so the folder named by the variable must exist already.
  if (const char* keep = std::getenv("LORVIX_KEEP_SCREENSHOTS"))
    fs::copy_file(shot, fs::path(keep) / "window-pdf-viewer.png", fs::copy_options::overwrite_existing);

  EXPECT_EQ(r[4], true);
  const json& dialog = r[5];
  EXPECT_EQ(dialog["with"]["action"], "save") << dialog;
  // The title typed into the composer with .pdf added; the saved file is looked up under the same
  // name below.
  EXPECT_EQ(dialog["with"]["name"], "窗口冒烟.pdf") << dialog;
  EXPECT_EQ(dialog["with"]["filters"], json::parse(R"([{"name": "PDF", "patterns": ["*.pdf"]}])")) << dialog;
  EXPECT_EQ(dialog["screen"], true);
  EXPECT_EQ(r[6], true) << launch.err();
  // A PDF starts with these five bytes. Empty text passes through substr without throwing and then
  // fails the comparison.
  EXPECT_EQ(test_support::read_text_or_empty(out / "窗口冒烟.pdf").substr(0, 5), "%PDF-");
  // With the error code passed, a picture that can't be kept does not fail the test.
  std::error_code ec;
  fs::create_directories(LORVIX_E2E_ARTIFACTS, ec);
  fs::copy_file(save_shot, fs::path(LORVIX_E2E_ARTIFACTS) / "window-save-pdf-dialog.png", fs::copy_options::overwrite_existing, ec);
}

}  // namespace
}  // namespace lorvix::desktop
