// The fence cases: tags, white space, unclosed and repeated fences.
#include "app/ai/json_reply.hpp"

#include <gtest/gtest.h>

namespace lorvix::ai::json_reply {
namespace {

TEST(JsonFence, Cases) {
  struct Case {
    std::string_view text;
    // Compared with the variant's index, so these numbers follow the order of the alternatives in
    // FenceScan.
    int kind;  // 0 not fenced, 1 unclosed, 2 fenced
    std::string_view inner;
    bool tagged;
    std::size_t end;
  };
  // The end offsets count from the start of the text. In the fifth row the mark, tag and line
  // break take 3 + 4 + 1 = 8, the inner text with its kept line break 8 more, and the closing mark
  // 3, giving 19. The last row keeps its vertical tab, which is not among the four blanks skipped.
  const Case cases[] = {
      {"{\"a\":1}", 0, {}, false, 0},
      {"``not three``", 0, {}, false, 0},
      {"```json\n{\"a\":1}", 1, {}, false, 0},
      {"```JSON {\"a\":1}```", 2, "{\"a\":1}", true, 18},
      {"```json\n{\"a\":1}\n```", 2, "{\"a\":1}\n", true, 19},
      {"```xml\n<a/>```", 2, "xml\n<a/>", false, 14},
      {"```jsonc\n{}```", 2, "c\n{}", true, 14},
      {"Here:\n```json\n[1]\n``` then ```json\n[2]\n```", 2, "[1]\n", true, 21},
      {"``````", 2, "", false, 6},
      {"```Js", 1, {}, false, 0},
      {"```\x0b{}```", 2, "\x0b{}", false, 9},
  };
  for (const Case& c : cases) {
    FenceScan scan = strip_json_fence(c.text);
    ASSERT_EQ(static_cast<int>(scan.index()), c.kind) << c.text;
    if (c.kind != 2) continue;
    const auto& f = std::get<Fenced>(scan);
    EXPECT_EQ(f.inner, c.inner) << c.text;
    EXPECT_EQ(f.json_tagged, c.tagged) << c.text;
    EXPECT_EQ(f.end, c.end) << c.text;
    EXPECT_GE(f.inner.data(), c.text.data());  // a view into the input
    EXPECT_LE(f.inner.data() + f.inner.size(), c.text.data() + c.text.size());
  }
}

TEST(JsonFence, ScanningOnFromEndFindsTheNextBlock) {
  std::string_view text = "```json\n[1]\n``` then ```json\n[2]\n```";
  auto first = std::get<Fenced>(strip_json_fence(text));
  // The first block ends at 8 + 4 + 3 = 15. Offsets of the second scan count from there, not from
  // the start of text.
  auto second = std::get<Fenced>(strip_json_fence(text.substr(first.end)));
  EXPECT_EQ(second.inner, "[2]\n");
}

}  // namespace
}  // namespace lorvix::ai::json_reply
