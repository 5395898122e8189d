// Debug texts of strings: which characters are escaped and how.
#include "core/base/debug_text.hpp"

#include <gtest/gtest.h>

namespace lorvix::debug_text {
namespace {

TEST(DebugText, EscapesQuotesControlsAndNonPrintables) {
  struct Case {
    std::string_view in;
    const char* out;
  };
  using namespace std::string_view_literals;
  // The NUL case needs the sv suffix to keep its full length. The zero-width space literal is
  // split before "b", which would otherwise be read as another digit of the \x8B escape. U+3000
  // shows that a separator other than the ASCII space is escaped.
  for (const Case& c : {Case{"", R"("")"}, {"甲", R"("甲")"}, {"a\"b\\c", R"("a\"b\\c")"},
                        {"\n\r\t", R"("\n\r\t")"}, {"a\0b"sv, R"("a\0b")"}, {"\x01\x7f", R"("\u{1}\u{7f}")"},
                        {"\xC2\x85", R"("\u{85}")"}, {"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},
                        {"\xEF\xBB\xBF", R"("\u{feff}")"}, {"\xE3\x80\x80", R"("\u{3000}")"},
                        {"图 1.PNG", R"("图 1.PNG")"}, {"'", R"("'")"}, {"é😀", R"("é😀")"}}) {
    EXPECT_EQ(quoted(c.in), c.out) << c.out;
  }
}

}  // namespace
}  // namespace lorvix::debug_text
