// Windowing: blank-line breaks, fixed cuts, hard cuts and character bounds.
#include "core/segment.hpp"

#include <gtest/gtest.h>

namespace lorvix::segment {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Each window's text is compared with the input slice its byte offsets name, so a test that lists
// only offsets checks the text as well.
Spans spans(const std::vector<Window>& windows, std::string_view text) {
  Spans out;
  for (const Window& w : windows) {
    EXPECT_EQ(w.text, text.substr(w.start, w.end - w.start));
    out.emplace_back(w.start, w.end);
  }
  return out;
}

const std::string kBlocks = std::string(6, 'a') + "\n\n" + std::string(12, 'b') + "\n\n" + std::string(10, 'c');

TEST(Segment, BreaksAtNearestBlankLine) {
  // Target 10 with radius 3 sees no blank line; radius 6 finds the one ending at 8. The third
  // window starts at 20, inside the second blank line, and ends at 22; stepping back 2 would
  // return to 20, so the next start is 22.
  EXPECT_EQ(spans(segment_by_size(kBlocks, 10, 2, 3), kBlocks), (Spans{{0, 8}, {6, 22}, {20, 22}, {22, 32}}));
}

TEST(Segment, FixedAndHardCuts) {
  EXPECT_EQ(spans(segment_by_size(kBlocks, 10, 2, 0), kBlocks), (Spans{{0, 10}, {8, 18}, {16, 26}, {24, 32}}));
  const std::string plain(25, 'x');
  EXPECT_EQ(spans(segment_by_size(plain, 10, 2, 3), plain), (Spans{{0, 10}, {8, 18}, {16, 25}}));
  // An overlap as large as the window would restart at 0, so the next window begins at the
  // previous end.
  EXPECT_EQ(spans(segment_by_size(plain, 10, 10, 0), plain), (Spans{{0, 10}, {10, 20}, {20, 25}}));
}

TEST(Segment, SmallAndEmptyTexts) {
  EXPECT_TRUE(segment_by_size("", 10, 2, 3).empty());
  EXPECT_EQ(spans(segment_by_size("0123456789", 10, 2, 3), "0123456789"), (Spans{{0, 10}}));
}

TEST(Segment, CountsCharactersNotBytes) {
  const std::string text = "甲乙丙丁戊己庚辛壬癸子丑";  // 12 characters, 36 bytes
  EXPECT_EQ(spans(segment_by_size(text, 5, 1, 0), text), (Spans{{0, 15}, {12, 27}, {24, 36}}));
}

}  // namespace
}  // namespace lorvix::segment
