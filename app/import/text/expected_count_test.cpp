// Question counts from the numbering of a window: the three styles, the
// characters around a number, the digits accepted, and the longest run.
#include "app/import/text/expected_count.hpp"

#include <gtest/gtest.h>

namespace lorvix::import::expected_count {
namespace {

// A single accepted number already counts as a run of 1. That is why "１．２．３．" gives 1: the first
// two are each followed by a digit and refused, and only ３ remains.
TEST(ExpectedQuestionCount, LongestRunOfOneStyle) {
  const struct {
    const char* name;
    std::string_view text;
    std::uint64_t count;
  } cases[] = {
      {"sub-items do not add", "1. 甲\n2. 乙 (1) 子 (2) 丑\n3. 丙\n", 3},
      {"a window from the middle", "7. a\n8. b\n9. c\n10. d\n", 4},
      {"a gap ends a run", "1. a\n2. b\n3. c\n5. d\n6. e\n", 3},
      {"duplicates count once", "1. a\n1. b\n2. c\n", 2},
      {"Chinese style", "第1题 甲\n第2题 乙\n", 2},
      {"a letter before 第", "见第2题", 0},
      {"题 before 第 is allowed", "题第2题", 1},
      {"a decimal number", "x = 3.14", 0},
      {"a letter before the digits", "a1.", 0},
      {"full-width numbering on lines", "１．甲\n２．乙\n３．丙\n", 3},
      {"full-width numbering run together", "１．２．３．", 1},
      {"digits of another script", "١. a\n٢. b\n", 0},
      {"parenthesized beats numbered", "(1) a (2) b （3） c 1. d", 3},
      {"zero is a number", "0. a\n1. b\n", 2},
      {"no numbering", "这是一段没有题号的文字。", 0},
      {"empty", "", 0},
      {"too large for 64 bits", "99999999999999999999. a", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_question_count_in_window(c.text), c.count) << c.name;
}

TEST(ExpectedQuestionCount, CollectorsRefuseByTheirNeighbours) {
  // The first "1)" stands behind "(" and is refused; the 1 in the result comes from the second.
  EXPECT_EQ(collect_numbered("(1) 1) x 2、 3）"), (std::vector<std::uint64_t>{1, 2, 3}));
  // 1 falls to the full-width bracket before it, and "5." to the 6 after it.
  EXPECT_EQ(collect_numbered("（1) 4. 5.6"), (std::vector<std::uint64_t>{4}));
  // The letter a rules out 1, the 4 right after "(3)" rules out 3, and full-width ４ reads as 4.
  EXPECT_EQ(collect_numbers("a(1) (2) (3)4 （４）"), (std::vector<std::uint64_t>{2, 4}));
  // 甲 counts as a letter, so 4 is refused.
  EXPECT_EQ(collect_chinese("第1题第2题 题第3题 甲第4题"), (std::vector<std::uint64_t>{1, 2, 3}));
  // 3, 4, 5 beats 9, 10 although the input is unsorted and repeats 4.
  EXPECT_EQ(longest_run({5, 3, 4, 4, 9, 10}), 3u);
  EXPECT_EQ(longest_run({}), 0u);
}

}  // namespace
}  // namespace lorvix::import::expected_count
