// Cleaning of imported text: page numbers and mark lines become empty lines,
// everything else stays byte for byte, and the line count is kept.
#include "app/import/text/quality.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace lorvix::import::quality {
namespace {

TEST(CleanImportText, BlanksPageFurnitureAndKeepsTheRest) {
  const struct {
    std::string_view line;
    std::string_view cleaned;
  } cases[] = {
      {"第 3 页 共 12 页", ""},
      {"  - 7 -  ", ""},
      {"第3页", ""},
      {"\u3000第１２页\u3000", ""},
      {"-3-", ""},
      {"第3页内容", "第3页内容"},
      {"- 3 - 页", "- 3 - 页"},
      {"仅供内部使用，严禁外传", ""},
      {"内部资料 | 版权所有", ""},
      {" 翻印必究;版权所有、 ", ""},
      {"内部资料（初稿）", "内部资料（初稿）"},
      {",,,", ",,,"},
      {"版权所有，版权所有，版权所有，版权所有，版权所有", "版权所有，版权所有，版权所有，版权所有，版权所有"},
      {"版权所有，内部资料，严禁外传，翻印必究", ""},
      {"  1. 已知函数  ", "  1. 已知函数  "},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_import_text(c.line), c.cleaned) << c.line;
}

TEST(CleanImportText, LineEndsAndLineCount) {
  EXPECT_EQ(clean_import_text("a\r\n第1页\r\nb\r\n"), "a\n\nb");
  EXPECT_EQ(clean_import_text("a\rb\n"), "a\rb");
  EXPECT_EQ(clean_import_text("\n\n"), "\n");
  EXPECT_EQ(clean_import_text(""), "");
  const std::string text = "题1\n- 2 -\n内部资料\n\n题2";
  const std::string cleaned = clean_import_text(text);
  EXPECT_EQ(cleaned, "题1\n\n\n\n题2");
  EXPECT_EQ(std::count(cleaned.begin(), cleaned.end(), '\n'), std::count(text.begin(), text.end(), '\n'));
}

}  // namespace
}  // namespace lorvix::import::quality
