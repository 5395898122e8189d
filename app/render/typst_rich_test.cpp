// Typst rich blocks against the real Typst helper: the picture cache, the
// memory of failed compiles and the sweep of older cache versions.
#include "app/render/typst_rich.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "app/render/preview.hpp"
#include "app/render/rich_block_test_support.hpp"
#include "app/render/rich_tex.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::render {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using test_support::names_in;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

constexpr std::string_view kGood = "已知 $x^2 + 1 > 0$，求证。";
// `f(1)` adds a string to an integer, a type error that Typst meets only while it evaluates the
// text. The fragment therefore gets past the checks on macros and fails in the compile itself.
constexpr std::string_view kBroken = "\\begin{lrqtypst}\n#let f(x) = x + \"a\"\n#f(1)\n\\end{lrqtypst}";
// Three nested loops of 9999 rounds make about 10^12 steps. The script does end in theory, but no
// budget used here lets it get that far.
constexpr std::string_view kEndless =
    "\\begin{lrqtypst}\n#for a in range(9999) { for b in range(9999) { for c in range(9999) { } } }\n\\end{lrqtypst}";

class TypstRendererTest : public ::testing::Test {
 protected:
  // The memory of failed compiles belongs to the process, so a failure left by an earlier test
  // could answer for this one. The template folder stays empty, but it has to exist for a fragment
  // that is not cached yet.
  void SetUp() override {
    test_hooks::clear_negative_cache();
    fs::create_directories(templ_ / "tpl");
  }
  // Budgets, lifetime and environment variable all outlive a test. They are put back here and not
  // at the end of each test, because a failed ASSERT leaves the test body early while TearDown
  // still runs.
  void TearDown() override {
    preview::set_budgets(preview::Budgets{});
    test_hooks::set_negative_cache_timeout_ttl(300s);
    test_hooks::clear_negative_cache();
    ::unsetenv("LORVIX_TYPST_WORKER_DIR");
  }
  RenderResult render(std::string_view fragment) const {
    return TypstRenderer().render(fragment, templ_ / "tpl", cache_ / "pictures");
  }
  // Null for a success and for any other kind of error. The pointer leads into `r`, so the result
  // must outlive it.
  const RichRenderError::Compile* compile_error(const RenderResult& r) const {
    return r ? nullptr : std::get_if<RichRenderError::Compile>(&r.error().value);
  }

  TempDir templ_, cache_;
};

TEST_F(TypstRendererTest, AFragmentBecomesAVersionedPictureAndIsThenWarm) {
  auto first = render(kGood);
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_FALSE(first->warm);
  EXPECT_EQ(first->png_path, typst_cache_path(kGood, cache_ / "pictures"));
  // The key is padded to sixteen hex digits: a key of 0x1f would give
  // "typst-6-000000000000001f.png".
  EXPECT_EQ(first->png_path.filename().string(), fmt::format("typst-6-{:016x}.png", typst_cache_key(kGood)));
  EXPECT_NE(first->png_path, hash_and_cache_path(kGood, cache_ / "pictures").path);
  EXPECT_EQ(read_bytes(first->png_path).substr(0, 8), "\x89PNG\r\n\x1a\n");

  // Answered from the cache even without its template folder.
  fs::remove_all(templ_ / "tpl");
  auto second = render(kGood);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->warm);
  EXPECT_EQ(second->png_path, first->png_path);

  // A fragment with no picture yet does need the template folder. Its failure shows that the
  // removal took effect and that the warm answer above came from the cache alone.
  auto other = render("另一题");
  ASSERT_FALSE(other);
  EXPECT_EQ(describe(other.error()), "渲染模板目录不存在: " + (templ_ / "tpl").string());
}

TEST_F(TypstRendererTest, RefusalsThatCompileNothing) {
  auto unsafe = render("\\input{x}");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(describe(unsafe.error()), unsafe_primitive_message("input"));

  auto unsupported = render("\\frobnicate{x}");
  ASSERT_FALSE(unsupported);
  const auto* u = std::get_if<RichRenderError::TypstUnsupported>(&unsupported.error().value);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->code, "unsupported_macro");
  // Looked up under the key of the same text, so a refusal recorded by mistake would be found
  // here.
  EXPECT_FALSE(typst_negative_cache_lookup(typst_cache_key("\\frobnicate{x}")));
  EXPECT_TRUE(names_in(cache_ / "pictures").empty());
}

TEST_F(TypstRendererTest, ACompileErrorIsRememberedUntilTheFragmentCompiles) {
  auto first = render(kBroken);
  // `c` points into `first` and is read again in the last check, so `first` must not be assigned
  // anew in between.
  const auto* c = compile_error(first);
  ASSERT_TRUE(c) << (first ? "rendered" : describe(first.error()));
  EXPECT_TRUE(c->message.starts_with("typst 编译失败: ")) << c->message;

  // Answered from memory: no helper is needed for it.
  ::setenv("LORVIX_TYPST_WORKER_DIR", (templ_ / "no-helper").c_str(), 1);
  auto second = render(kBroken);
  const auto* remembered = compile_error(second);
  ASSERT_TRUE(remembered);
  // The remembered answer is a fixed notice followed by the whole first message, so the first
  // diagnosis stays readable.
  EXPECT_EQ(remembered->message, "typst 编译失败(负缓存命中，诊断为首次失败记录): " + c->message);
}

TEST_F(TypstRendererTest, ANoncompileFailureIsNotRemembered) {
  // Without its helper the engine cannot run anything: that says nothing
  // about the fragment.
  ::setenv("LORVIX_TYPST_WORKER_DIR", (templ_ / "no-helper").c_str(), 1);
  auto without = render(kGood);
  ASSERT_FALSE(without);
  ::unsetenv("LORVIX_TYPST_WORKER_DIR");
  EXPECT_FALSE(typst_negative_cache_lookup(typst_cache_key(kGood)));
  // The same text compiles once the variable is gone. A remembered failure would have answered in
  // its place.
  auto with = render(kGood);
  ASSERT_TRUE(with) << describe(with.error());
}

TEST_F(TypstRendererTest, ATimedOutCompileIsRememberedOnlyForAWhile) {
  preview::set_budgets(preview::Budgets{.document = 60s, .fragment = 500ms});
  // Longer than the repeat below needs, shorter than the sleep after it: at 1600 ms an entry with
  // a lifetime of 1500 ms has expired.
  test_hooks::set_negative_cache_timeout_ttl(1500ms);
  const std::string timed_out = "typst 编译超时（fragment-render 预算 500ms，题面脚本疑似失控循环）";

  auto first = render(kEndless);
  ASSERT_TRUE(compile_error(first)) << (first ? "rendered" : describe(first.error()));
  EXPECT_EQ(compile_error(first)->message, timed_out);

  auto again = render(kEndless);
  ASSERT_TRUE(compile_error(again));
  EXPECT_EQ(compile_error(again)->message, "typst 编译失败(负缓存命中，诊断为首次失败记录): " + timed_out);

  std::this_thread::sleep_for(1600ms);
  auto later = render(kEndless);
  ASSERT_TRUE(compile_error(later));
  // The message comes without the notice of a remembered failure, which is how a new compile is
  // told from a cached one.
  EXPECT_EQ(compile_error(later)->message, timed_out);  // compiled again
}

TEST(TypstNegativeCache, HoldsAtMost256Entries) {
  test_hooks::clear_negative_cache();
  const RichRenderError e{RichRenderError::Compile{"typst 编译失败: x", {}}};
  // Keys 0 to 255 fill all 256 places. Key 1000 then finds no room and is dropped, and key 255 is
  // still there: a newcomer does not push it out.
  for (std::uint64_t k = 0; k < 256; ++k) typst_negative_cache_insert(k, e);
  typst_negative_cache_insert(1000, e);
  EXPECT_FALSE(typst_negative_cache_lookup(1000));
  EXPECT_TRUE(typst_negative_cache_lookup(255));
  typst_negative_cache_remove(255);
  EXPECT_FALSE(typst_negative_cache_lookup(255));
  // Only compile failures are kept.
  typst_negative_cache_insert(1001, RichRenderError{RichRenderError::Message{"x"}});
  // The removal of 255 left one place free, so 1001 is missing because of its kind of error and
  // not for want of room.
  EXPECT_FALSE(typst_negative_cache_lookup(1001));
  test_hooks::clear_negative_cache();
}

TEST(TypstNegativeCache, ForgetsOnlyCompilesThatRanOutOfTime) {
  // The fact decides, not the words: a fragment's own message may well
  // speak of a time-out.
  test_hooks::clear_negative_cache();
  // With a lifetime of zero an entry has expired by the time it is looked up, so the test needs no
  // sleep. Only an entry that is given an expiry is touched by this.
  test_hooks::set_negative_cache_timeout_ttl(0s);
  const RichRenderError says_so{RichRenderError::Compile{"typst 编译失败: 编译超时", {}, false}};
  const RichRenderError ran_out{RichRenderError::Compile{"typst 编译失败: x", {}, true}};
  typst_negative_cache_insert(1, says_so);
  typst_negative_cache_insert(2, ran_out);
  EXPECT_TRUE(typst_negative_cache_lookup(1));
  EXPECT_FALSE(typst_negative_cache_lookup(2));
  test_hooks::set_negative_cache_timeout_ttl(300s);
  test_hooks::clear_negative_cache();
}

TEST_F(TypstRendererTest, TheFirstRenderOfAProcessSweepsOlderVersions) {
  const fs::path dir = cache_ / "pictures";
  // The name with "+3" expects a sign to be read as part of the version number.
  const std::vector<std::string> stale = {"typst-5-0123456789abcdef.png", "typst-1-x.png", "typst-+3-ab.png"};
  // Each name misses a part of the pattern or carries the current version: no dash after the
  // number ("typst-4.png"), no number at all ("typst-x-1.png"), or another extension
  // ("typst-4-a.txt").
  const std::vector<std::string> kept = {"typst-6-0123456789abcdef.png", "typst-x-1.png", "typst-4.png",
                                         "0123456789abcdef.png", "typst-4-a.txt", "typst-.png", "typst-0.png"};
  for (const auto& n : stale) write_bytes(dir / n, "x");
  for (const auto& n : kept) write_bytes(dir / n, "x");
  fs::create_directories(dir / "typst-2-folder.png");

  // An earlier test in this process may already have started the day's sweep, and then the render
  // below would start none.
  test_hooks::reset_eviction();
  ASSERT_TRUE(render(kGood));
  // The sweep runs on its own thread, so the folder may be listed only after it has ended.
  test_hooks::join_eviction();
  auto left = names_in(dir);
  std::vector<std::string> expected = kept;
  expected.push_back("typst-2-folder.png");
  expected.push_back(typst_cache_path(kGood, dir).filename().string());
  // The lists are compared element by element, so the expected names need a fixed order too.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);

  // Not again within the day.
  write_bytes(dir / stale[0], "x");
  ASSERT_TRUE(render("再一题"));
  // Waits here as well: a sweep started against the rule would have finished and removed the file
  // before the check.
  test_hooks::join_eviction();
  EXPECT_TRUE(fs::exists(dir / stale[0]));
}

}  // namespace
}  // namespace lorvix::render
