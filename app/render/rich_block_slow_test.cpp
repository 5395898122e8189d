// XeLaTeX rich blocks with the real tools: xelatex, pdfcrop and pdftoppm in
// bubblewrap, on the shipped exam template.
#include "app/render/rich_block.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "app/render/rich_block_test_support.hpp"
#include "app/render/rich_tex.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::render {
namespace {

using testing::describe;
using testing::ScopedEnv;
using test_support::names_in;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

constexpr std::string_view kTikz =
    "\\begin{tikzpicture}\n\\draw (0,0) circle (1);\n\\node at (0,0) {圆 $x^2$};\n\\end{tikzpicture}";

// Work folders are made in a temporary folder of the test's own and kept,
// so a test can see what a render left and how many it made.
class XeLaTeXRendererTest : public ::testing::Test {
 protected:
  // Works on a copy of the template, so that a test can add files to it without touching the
  // source tree.
  void SetUp() override {
    fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/exam-zh/default", templ_.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  // TMPDIR points at this folder and the tests put nothing else in it, so each name stands for one
  // render.
  std::vector<std::string> work_dirs() const { return names_in(tmp_.path()); }

  // The order matters: tmp_ must be declared before tmpdir_, whose initialiser reads its path.
  TempDir tmp_, templ_, cache_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  // Optional so that a test can end the setting early with reset() and see the work folder
  // removed.
  std::optional<ScopedEnv> keep_{std::in_place, "LORVIX_RENDER_KEEP_TEMP", ""};
};

TEST_F(XeLaTeXRendererTest, TikzBecomesACachedPictureAndTheSecondCallStartsNoTool) {
  // Three cases of the copying rule: an upper-case extension counts, another extension does not,
  // and a bare ".sty" is to std::filesystem a name without an extension.
  write_bytes(templ_ / "extra.STY", "% copied\n");
  write_bytes(templ_ / "notes.txt", "not copied\n");
  write_bytes(templ_ / ".sty", "not copied\n");

  auto first = XeLaTeXRenderer().render(kTikz, templ_.path(), cache_ / "pictures");
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_FALSE(first->warm);
  EXPECT_EQ(first->png_path, hash_and_cache_path(kTikz, cache_ / "pictures").path);
  EXPECT_EQ(first->png_path.filename().string().size(), 16u + 4u);
  EXPECT_EQ(read_bytes(first->png_path).substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Only the picture itself lands in the cache.
  EXPECT_EQ(names_in(cache_ / "pictures"), std::vector<std::string>{first->png_path.filename().string()});

  ASSERT_EQ(work_dirs().size(), 1u);
  const fs::path work = tmp_ / work_dirs()[0];
  // The hash is taken with an empty cache folder, so the test also relies on it depending on the
  // text and not on where the picture is stored.
  EXPECT_TRUE(work_dirs()[0].starts_with("lorvix_render_" + hash_and_cache_path(kTikz, "").hash + "_"));
  const auto left = names_in(work);
  // One file for each stage: the source, the compiled page, the cropped page and the picture,
  // beside the copied style file.
  for (const char* f : {"extra.STY", "main.tex", "main.pdf", "main-crop.pdf", "out.png"}) {
    EXPECT_NE(std::find(left.begin(), left.end(), f), left.end()) << f;
  }
  for (const char* f : {"notes.txt", ".sty", "preamble.tex"}) {
    EXPECT_EQ(std::find(left.begin(), left.end(), f), left.end()) << f;
  }

  // The template folder is gone: the hit cannot have run anything.
  auto second = XeLaTeXRenderer().render(kTikz, tmp_ / "no-template", cache_ / "pictures");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->warm);
  EXPECT_EQ(second->png_path, first->png_path);
  // Still one folder: the hit was answered before a work folder was made.
  EXPECT_EQ(work_dirs().size(), 1u);
}

TEST_F(XeLaTeXRendererTest, FileAccessIsRefusedBeforeAnythingElse) {
  // Neither the template nor the cache folder exists, so a render that touched them before the
  // scan would fail differently or leave a folder behind.
  auto r = XeLaTeXRenderer().render("\\input{/etc/passwd}", tmp_ / "no-template", cache_ / "pictures");
  ASSERT_FALSE(r);
  const auto* m = std::get_if<RichRenderError::Message>(&r.error().value);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, unsafe_primitive_message("input"));
  EXPECT_FALSE(fs::exists(cache_ / "pictures"));
}

TEST_F(XeLaTeXRendererTest, ABrokenFragmentGivesDiagnosticsOnFragmentLines) {
  // Lets this render clean up after itself, which the last check needs.
  keep_.reset();
  auto r = XeLaTeXRenderer().render("first line\n\\undefinedmacro\nthird line\n", templ_.path(), cache_.path());
  ASSERT_FALSE(r);
  const auto* c = std::get_if<RichRenderError::Compile>(&r.error().value);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->diagnostics.size(), 1u);
  EXPECT_EQ(c->diagnostics[0].line, 2u);
  EXPECT_EQ(c->diagnostics[0].message, "Undefined control sequence.");
  EXPECT_TRUE(c->message.starts_with("/usr/bin/xelatex 失败（退出码 1）; cwd=" + tmp_.path().string()))
      << c->message;
  // This part is added from the log, and only when the log has error lines.
  EXPECT_NE(c->message.find("\nmain.log 错误行:\n! Undefined control sequence."), std::string::npos) << c->message;
  // A picture left by a failed render would be taken for a hit on the next call.
  EXPECT_TRUE(names_in(cache_.path()).empty());
  EXPECT_TRUE(work_dirs().empty());  // removed without LORVIX_RENDER_KEEP_TEMP
}

TEST_F(XeLaTeXRendererTest, ATypstBlockRendersAsThePlaceholder) {
  const std::string fragment = "前\n\\begin{lrqtypst}\n#circle()\n\\end{lrqtypst}\n后";
  auto r = XeLaTeXRenderer().render(fragment, templ_.path(), cache_.path());
  ASSERT_TRUE(r) << describe(r.error());
  // The cache name comes from the text after the block is replaced, so fragments that differ only
  // inside such a block share one picture.
  EXPECT_EQ(r->png_path, hash_and_cache_path(replace_lrqtypst_with_placeholder(fragment), cache_.path()).path);
}

}  // namespace
}  // namespace lorvix::render
