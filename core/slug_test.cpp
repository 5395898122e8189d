// Slugs and base-36 suffixes.
#include "core/slug.hpp"

#include <gtest/gtest.h>

namespace lorvix::slug {
namespace {

TEST(Slug, AsciiSlugs) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"Hello, World!", "hello-world"}, {"A--B", "a-b"}, {"高一数学", ""},
                        {"Ünïcode 2", "n-code-2"}, {"  -x- ", "x"}, {"", ""}, {"期中2026Exam", "2026exam"}}) {
    // Leading and trailing separators leave no hyphen, since one is written only between two kept
    // characters: "Ü" vanishes at the start, while "ï" splits "n" from "code".
    EXPECT_EQ(slug_ascii(c.in), c.out) << c.in;
  }
}

TEST(Slug, Base36) {
  EXPECT_EQ(base36(0), "0");
  EXPECT_EQ(base36(35), "z");
  EXPECT_EQ(base36(36), "10");
  // The largest 64-bit value.
  EXPECT_EQ(base36(18446744073709551615ull), "3w5e11264sgsf");
}

}  // namespace
}  // namespace lorvix::slug
