// UTF-8 helpers: validation offsets, lossy repair of maximal subparts,
// cutting by scalars and White_Space trimming.
#include "core/base/utf8.hpp"

#include <gtest/gtest.h>

namespace lorvix::utf8 {
namespace {

TEST(Utf8, FindsFirstInvalidByte) {
  struct Case {
    std::string_view in;
    std::optional<std::size_t> bad;
  };
  for (const Case& c : {Case{"", std::nullopt}, {"abc中文😀", std::nullopt}, {"ab\xFF", 2},
                        {"\xC0\xAF", 0},            // overlong
                        {"x\xED\xA0\x80", 1},       // surrogate
                        {"\xF4\x90\x80\x80", 0},    // past U+10FFFF
                        {"中\xE4\xB8", 3},          // truncated at the end
                        {"\xEF\xBF\xBD ok", std::nullopt}}) {
    EXPECT_EQ(first_invalid(c.in), c.bad);
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(to_valid_lossy("a\xE4\xB8z"), "a\uFFFDz");
  EXPECT_EQ(to_valid_lossy("\xFF\xFE"), "\uFFFD\uFFFD");
  EXPECT_EQ(to_valid_lossy("\xF0\x9F\x98"), "\uFFFD");
  EXPECT_EQ(to_valid_lossy("\xE0\x80\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(to_valid_lossy("fine 中"), "fine 中");
}

TEST(Utf8, CountsAndCutsByScalar) {
  const std::string_view s = "a中😀b";
  EXPECT_EQ(count_scalars(s), 4u);
  EXPECT_EQ(cut_scalars(s, 0), "");
  EXPECT_EQ(cut_scalars(s, 2), "a中");
  EXPECT_EQ(cut_scalars(s, 3), "a中😀");
  EXPECT_EQ(cut_scalars(s, 99), s);
  EXPECT_EQ(offset_of_scalar(s, 2), 4u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\t\u3000 x y\u00A0\u2028\r\n"), "x y");
  EXPECT_EQ(trim("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  EXPECT_EQ(trim("\u2000\u200A\u202F\u205F\u1680\u0085\x0B\x0C"), "");
  EXPECT_EQ(trim_start("  中 "), "中 ");
  EXPECT_EQ(trim_end("  中\u3000"), "  中");
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space(0x180E));
}

}  // namespace
}  // namespace lorvix::utf8
