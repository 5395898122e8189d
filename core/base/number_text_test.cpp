// Number texts: grammar edges, overflow, and the two float writers.
#include "core/base/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace lorvix::number_text {
namespace {

// Pins down the number readers and writers at the edges of their grammar and range. Each reader is
// given texts it must accept with an exact value and texts it must refuse with nullopt, and the
// writers are compared with literal strings. The limits come in pairs, the last value that fits
// and the first that does not.
TEST(NumberText, ParsesIntegers) {
  EXPECT_EQ(parse_i64("007"), 7);
  EXPECT_EQ(parse_i64("-0"), 0);
  EXPECT_EQ(parse_i64("+12"), 12);
  EXPECT_EQ(parse_i64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  // The last entry is a full-width digit, which is several bytes of UTF-8 and no ASCII digit.
  for (const char* bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809", "1 ", " 1", "+-1",
                          "1.0", "0x10", "１"}) {
    EXPECT_EQ(parse_i64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_u64("+42"), 42u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"-1", "1.5", "", "18446744073709551616", "+"}) {
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
  }
}

TEST(NumberText, ParsesFloatsByTheGrammar) {
  struct Case {
    const char* text;
    double value;
  };
  // Too large saturates to an infinity and too small becomes 0.0; neither counts as a failure.
  for (const Case& c : {Case{"12.0", 12.0}, {"1.", 1.0}, {".5", 0.5}, {"-.5e1", -5.0}, {"+3E-2", 0.03},
                        {"99999999999999999999", 1e20}, {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL},
                        {"1e-400", 0.0}, {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL}, {"INF", HUGE_VAL},
                        {"0.1", 0.1}}) {
    const auto v = parse_float(c.text);
    ASSERT_TRUE(v) << c.text;
    // Exact comparison is intended, since the conversion rounds correctly.
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // NaN is unequal to itself, so it cannot share the table above.
  for (const char* nan : {"nan", "NaN", "-NAN"}) {
    const auto v = parse_float(nan);
    ASSERT_TRUE(v) << nan;
    EXPECT_TRUE(std::isnan(*v));
  }
  for (const char* bad : {"", ".", "e5", "1e", "1e+", "0x1p3", "nan(1)", "infin", "1.2.3", " 1", "1 ", "++1",
                          "1,5", "1_000"}) {
    EXPECT_EQ(parse_float(bad), std::nullopt) << bad;
  }
}

TEST(NumberText, WritesPlainShortestText) {
  EXPECT_EQ(format_plain(0.5), "0.5");
  EXPECT_EQ(format_plain(3.0), "3");
  EXPECT_EQ(format_plain(-2.0), "-2");
  EXPECT_EQ(format_plain(1e20), "100000000000000000000");
  EXPECT_EQ(format_plain(1.5e-5), "0.000015");
  // The sum is not the double nearest 0.3, so 17 digits are needed to read it back.
  EXPECT_EQ(format_plain(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(format_plain(std::nan("")), "NaN");
  EXPECT_EQ(format_plain(-HUGE_VAL), "-inf");
}

TEST(NumberText, WidensFloatsToTheirShortestDecimal) {
  // Narrowing the result must give back the same float, up to the largest finite one.
  for (float f : {0.7f, 1.1f, 0.2f, 1e-7f, 3.4028235e38f, -0.3f, 0.0f}) EXPECT_EQ(static_cast<float>(widen_shortest(f)), f);
  EXPECT_EQ(widen_shortest(0.7f), 0.7);
  EXPECT_EQ(widen_shortest(-0.3f), -0.3);
  EXPECT_EQ(widen_shortest(1e-7f), 1e-7);
  EXPECT_TRUE(std::isinf(widen_shortest(HUGE_VALF)));
}

TEST(NumberText, WritesDebugForm) {
  struct Case {
    double value;
    const char* text;
  };
  // 9999999999999998 is the last double below 1e16 and stays in plain form; 1e-4 itself is still
  // plain too.
  for (const Case& c : {Case{2.0, "2.0"}, {3.0, "3.0"}, {0.0, "0.0"}, {-0.5, "-0.5"}, {1e16, "1e16"},
                        {9999999999999998.0, "9999999999999998.0"}, {1.5e-5, "1.5e-5"}, {1e-4, "0.0001"},
                        {-1.25e20, "-1.25e20"}, {1e300, "1e300"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}}) {
    EXPECT_EQ(format_debug(c.value), c.text);
  }
  EXPECT_EQ(format_debug(std::nan("")), "NaN");
}

}  // namespace
}  // namespace lorvix::number_text
