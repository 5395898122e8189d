// The main job of scripts/run as a test: the sample plan composed and
// rendered (Typst declines the sample's markup, xelatex typesets it) into a
// PDF that holds the questions' Chinese text and their figures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/cli_test_fixture.hpp"

namespace lorvix::testing {
namespace {

namespace fs = std::filesystem;

class ComposeSample : public CliTest {};

TEST_F(ComposeSample, TheSamplePlanBecomesAPaper) {
  const fs::path src(LORVIX_SOURCE_DIR);
  fs::copy(src / "resources/sample-library", root_ / "work/lib", fs::copy_options::recursive);
  ASSERT_EQ(lorvix({"scan", "lib"}).status, 0);
  // No template variable: the one shipped with the program serves, as in scripts/run.
  auto r = lorvix({"compose", "--lib", "lib", "--plan", (src / "resources/sample-plan.json").string(), "--out", "paper.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text;
  if (FILE* p = ::popen(fmt::format("pdftotext -q '{}' -", (root_ / "work/paper.pdf").string()).c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
  }
  for (std::string_view words : {"高一数学与物理综合练习", "单项选择题", "抛物线", "等差数列", "动摩擦因数"})
    EXPECT_NE(text.find(words), std::string::npos) << words;
  // The four questions with a figure each show it.
  int images = -2;  // pdfimages' two header lines
  if (FILE* p = ::popen(fmt::format("pdfimages -list '{}'", (root_ / "work/paper.pdf").string()).c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, p)) ++images;
    ::pclose(p);
  }
  EXPECT_EQ(images, 4);
}

}  // namespace
}  // namespace lorvix::testing
