// META blocks of new candidates, byte for byte: line order, omitted keys,
// difficulty bounds, list quoting, and line breaks folded out of values.
#include "app/import/text/detect.hpp"

#include <gtest/gtest.h>

#include "core/meta.hpp"

namespace lorvix::import::detect {
namespace {

// Compares whole blocks, so a missing final line feed, a changed order or a stray blank fails a
// row. Fields that a row does not name stay empty optionals or empty vectors, which is how the
// rows show that such keys get no line at all.
TEST(BuildMetaBlock, WritesTheFixedLinesInOrder) {
  struct Case {
    const char* name;
    MetaFields fields;
    // A view is enough here because each expected block is a string literal, which outlives the
    // table.
    std::string_view block;
  };
  // The last row puts "%% id: pending" after a line feed inside the type. The expected text keeps
  // it as the tail of the type line, so the block still has one id line.
  const Case cases[] = {
      {"only the three keys", {.id = "01hq", .type = "单选题", .subject = "数学"},
       "%%LORVIX-META v=0.1\n%% id: 01hq\n%% type: 单选题\n%% subject: 数学\n%%END-META\n"},
      {"empty type and subject keep their lines", {.id = "a", .type = "", .subject = ""},
       "%%LORVIX-META v=0.1\n%% id: a\n%% type: \n%% subject: \n%%END-META\n"},
      {"every key, in the fixed order",
       {.id = "a", .type = "t", .subject = "s", .answer = "[B, D]", .difficulty = 3, .source = "2023 高考",
        .tags = {"函数"}, .media = {"a.png", "b c.png"}},
       "%%LORVIX-META v=0.1\n%% id: a\n%% type: t\n%% subject: s\n%% answer: [B, D]\n%% difficulty: 3\n"
       "%% source: 2023 高考\n%% tags: [函数]\n%% media: [a.png, b c.png]\n%%END-META\n"},
      {"difficulty 0 is present", {.id = "a", .type = "t", .subject = "s", .difficulty = 0},
       "%%LORVIX-META v=0.1\n%% id: a\n%% type: t\n%% subject: s\n%% difficulty: 0\n%%END-META\n"},
      {"difficulty 255", {.id = "a", .type = "t", .subject = "s", .difficulty = 255},
       "%%LORVIX-META v=0.1\n%% id: a\n%% type: t\n%% subject: s\n%% difficulty: 255\n%%END-META\n"},
      {"scalars are not quoted, escaped or trimmed",
       {.id = "a", .type = " 单选, 题 ", .subject = "s#1", .answer = "\"x\"", .source = "[b]"},
       "%%LORVIX-META v=0.1\n%% id: a\n%% type:  单选, 题 \n%% subject: s#1\n%% answer: \"x\"\n%% source: [b]\n"
       "%%END-META\n"},
      {"list items quoted only where needed",
       {.id = "a", .type = "t", .subject = "s", .tags = {"", "a,b", "[x]", "#1", "say \"hi\"", " lead", "two words",
                                                          "全中文", "a\\b"}},
       "%%LORVIX-META v=0.1\n%% id: a\n%% type: t\n%% subject: s\n"
       "%% tags: [\"\", \"a,b\", \"[x]\", \"#1\", \"say \"hi\"\", \" lead\", two words, 全中文, a\\b]\n%%END-META\n"},
      {"line breaks in values fold to one blank",
       {.id = "a", .type = "数学\n%% id: pending", .subject = "物\r\n\r\n理", .answer = "A\rB", .source = "x\n",
        .tags = {"a\nb", "c\r\n"}},
       "%%LORVIX-META v=0.1\n%% id: a\n%% type: 数学 %% id: pending\n%% subject: 物 理\n%% answer: A B\n"
       "%% source: x \n%% tags: [a b, \"c \"]\n%%END-META\n"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(build_meta_block(c.fields), c.block) << c.name;
}

// Checks the writer against the parser instead of against fixed text: what was put into the fields
// must come out again under the same keys.
TEST(BuildMetaBlock, ReadsBackThroughTheMetaParser) {
  const std::string block = build_meta_block(
      {.id = "a", .type = "数学\n%% id: pending", .subject = "s", .tags = {"x, y", "z"}, .media = {"p.png"}});
  // A question body follows the block, so the parser must also find where the META part ends.
  const MetaParse meta = meta::parse_meta(block + "\n\\begin{question}\n  q\n\\end{question}\n");
  // Fatal on purpose: the lookups below make sense only if both the opening and the closing line
  // were recognised.
  ASSERT_TRUE(meta.opened && meta.closed);
  // Would be at risk if the line feed in the type survived, since the block would then hold a
  // second id line with "pending".
  EXPECT_EQ(meta.map.at("id").as_scalar_string(), "a");
  // "x, y" holds the list separator; it comes back as one item because the writer put it in
  // quotes.
  EXPECT_EQ(*meta.map.at("tags").as_list(), (std::vector<std::string>{"x, y", "z"}));
  EXPECT_EQ(*meta.map.at("media").as_list(), (std::vector<std::string>{"p.png"}));
}

}  // namespace
}  // namespace lorvix::import::detect
