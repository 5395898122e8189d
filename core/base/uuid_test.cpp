/*
 * Checks the formatter's exact output at both bit extremes.
 */
#include "core/base/uuid.hpp"

#include <gtest/gtest.h>

namespace lorvix::uuid {
namespace {

TEST(Uuid, VersionAndVariantBitsAreSet) {
  std::array<unsigned char, 16> ones;
  ones.fill(0xFF);
  // Ones show that the masks clear bits, zeros that bits get set.
  EXPECT_EQ(v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(v4_text({}), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace lorvix::uuid
