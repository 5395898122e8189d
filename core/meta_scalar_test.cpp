// Scalar quoting: exact round trips and the guarded block markers.
#include "core/meta_scalar.hpp"

#include <gtest/gtest.h>

namespace lorvix::meta_scalar {
namespace {

// Checks that quote and unquote are inverses, including for padding, line breaks and backslashes,
// and that unquote alone handles half-quoted texts and guarded markers.
TEST(MetaScalar, QuoteRoundTrips) {
  EXPECT_EQ(quote(R"(say "hi" \ bye)"), R"("say \"hi\" \\ bye")");
  EXPECT_EQ(quote(""), "\"\"");
  for (const char* text : {R"(say "hi" \ bye)", "", "\\", "\"", "line\nbreak 中文", "a\\\"b", "  padded  "}) {
    EXPECT_EQ(unquote(quote(text)), text) << text;
  }
}

TEST(MetaScalar, Unquote) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "end\" the outer quotes go first, so the backslash has no partner left and is kept. Only
  // complete marker names lose their guard: "END" alone keeps it.
  for (const Case& c : {Case{"  plain  ", "plain"}, {"'a\\\"b'", "a\\\"b"}, {"\"a\\nb\"", "a\\nb"},
                        {"\"end\\\"", "end\\"}, {"\"", "\""}, {"'", "'"}, {"'x\"", "'x\""},
                        {"\"%%\u200B" "END-META\"", "%%END-META"},
                        {"a %%\u200BLORVIX-META b", "a %%LORVIX-META b"},
                        {"%%\u200B" "END", "%%\u200B" "END"}}) {
    EXPECT_EQ(unquote(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace lorvix::meta_scalar
