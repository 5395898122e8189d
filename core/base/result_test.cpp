/*
 * Checks that TRY hands on a value and returns an error early, in functions with and without a
 * value to return.
 */
#include "core/base/result.hpp"

#include <gtest/gtest.h>

namespace lorvix {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  int x = TRY(parse_positive(v));
  return x * 2;
}

Result<void> check(int v) {
  // The unwrapped int is dropped; only the early return matters.
  TRY(parse_positive(v));
  return {};
}

TEST(Result, TryPassesValuesAndErrors) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1));
  EXPECT_EQ(doubled(-1).error(), "not positive");
  EXPECT_TRUE(check(1));
  EXPECT_EQ(check(0).error(), "not positive");
}

}  // namespace
}  // namespace lorvix
