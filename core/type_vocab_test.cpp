// The recommended type list: its size, order and identity across calls.
#include "core/type_vocab.hpp"

#include <gtest/gtest.h>

namespace lorvix::type_vocab {
namespace {

TEST(TypeVocab, TwentyEightNamesInOrder) {
  const auto& names = recommended_types();
  ASSERT_EQ(names.size(), 28u);
  EXPECT_EQ(names.front(), "单选题");
  EXPECT_EQ(names[4], "填空题");
  EXPECT_EQ(names[26], "选择计算题");
  EXPECT_EQ(names.back(), "连线题");
  EXPECT_EQ(&names, &recommended_types());
}

}  // namespace
}  // namespace lorvix::type_vocab
