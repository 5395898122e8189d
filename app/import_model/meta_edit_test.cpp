// META line edits: the one line that changes, everything else byte for byte,
// and the review tag through the question format's own parser.
#include "app/import_model/meta_edit.hpp"

#include <gtest/gtest.h>

#include "core/meta.hpp"

namespace lorvix::import::meta_edit {
namespace {

// What message() gives for Kind::NotClosed; both a missing header and a missing end line lead to
// it.
constexpr std::string_view kNotClosed = "E-CMD-OCR-LINT: META 块未闭合";

TEST(SetMetaField, ChangesOneLineAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string_view source;
    std::string_view key;
    std::string_view value;
    std::string_view result;
  };
  // In the insertion row the end line has an indent and a CR, and both survive, as the new line
  // goes in front of it. In the row with a space before the colon, the character after "tags" is a
  // space, so the line is no match and a second tags line appears. The unclosed block passes
  // because its subject line is replaced before the text runs out.
  const Case cases[] = {
      {"replace", "%%LORVIX-META v=0.1\n%% subject: 物理\n%%END-META\n正文\n", "subject", "数学",
       "%%LORVIX-META v=0.1\n%% subject: 数学\n%%END-META\n正文\n"},
      {"insert before the end line", "%%LORVIX-META v=0.1\n%% id: q1\n  %%END-META\r\n正文", "media", "[a.png]",
       "%%LORVIX-META v=0.1\n%% id: q1\n%% media: [a.png]\n  %%END-META\r\n正文"},
      {"a replaced line loses indent, CR and comment", "%%LORVIX-META v=0.1\n  %%  tags: [x] % c\r\n%%END-META\n",
       "tags", "[y]", "%%LORVIX-META v=0.1\n%% tags: [y]\n%%END-META\n"},
      {"no space after %%", "%%LORVIX-META v=0.1\n%%tags:[a]\n%%END-META\n", "tags", "[b]",
       "%%LORVIX-META v=0.1\n%% tags: [b]\n%%END-META\n"},
      {"a space before the colon is another key", "%%LORVIX-META v=0.1\n%% tags : [a]\n%%END-META\n", "tags", "[b]",
       "%%LORVIX-META v=0.1\n%% tags : [a]\n%% tags: [b]\n%%END-META\n"},
      {"a key prefix is not the key", "%%LORVIX-META v=0.1\n%% tags: [a]\n%%END-META\n", "tag", "x",
       "%%LORVIX-META v=0.1\n%% tags: [a]\n%% tag: x\n%%END-META\n"},
      {"first occurrence in the first block only",
       "%%LORVIX-META v=0.1\n%% id: a\n%% id: b\n%%END-META\n%%LORVIX-META v=0.1\n%% id: c\n%%END-META\n", "id", "z",
       "%%LORVIX-META v=0.1\n%% id: z\n%% id: b\n%%END-META\n%%LORVIX-META v=0.1\n%% id: c\n%%END-META\n"},
      {"body lines are never changed", "%% id: body\n%%LORVIX-META v=0.1\n%%END-META\n%% id: after\n", "id", "q",
       "%% id: body\n%%LORVIX-META v=0.1\n%% id: q\n%%END-META\n%% id: after\n"},
      {"the last line keeps lacking its line feed", "%%LORVIX-META v=0.1\n%% id: a", "id", "b",
       "%%LORVIX-META v=0.1\n%% id: b"},
      {"an unclosed block still takes a replacement", "%%LORVIX-META v=0.1\n%% subject: x\n正文", "subject", "",
       "%%LORVIX-META v=0.1\n%% subject: \n正文"},
      {"white space of other kinds before %%", "\u3000%%LORVIX-META v=0.1\n\t%% id: a\n%%END-META", "id", "b",
       "\u3000%%LORVIX-META v=0.1\n%% id: b\n%%END-META"},
  };
  for (const Case& c : cases) {
    auto r = set_meta_field(c.source, c.key, c.value);
    // Stops the test here, because the next line dereferences the result and a failure holds no
    // text.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.result) << c.name;
  }
}

TEST(SetMetaField, FailuresLeaveTheTextAlone) {
  const std::string_view closed = "%%LORVIX-META v=0.1\n%%END-META\n";
  // No header at all gives the same message as a block without its end.
  EXPECT_EQ(set_meta_field("正文\n", "id", "q").error().message(), kNotClosed);
  // The header is there, but the key is not, and without an end line there is no place to insert
  // it.
  EXPECT_EQ(set_meta_field("%%LORVIX-META v=0.1\n%% id: a\n", "subject", "x").error().message(), kNotClosed);
  EXPECT_EQ(set_meta_field(closed, "subject", "a\nb").error().message(), "E-CMD-OCR-LINT: META 字段名/值不能包含换行：subject");
  // The message repeats the key as it was given, carriage return included.
  EXPECT_EQ(set_meta_field(closed, "sub\rject", "a").error().message(), "E-CMD-OCR-LINT: META 字段名/值不能包含换行：sub\rject");
  // The code becomes E-CMD-IO, while the OCR-LINT code remains part of the message text.
  EXPECT_EQ(to_app_error(set_meta_field("x", "id", "q").error()).code(), "E-CMD-IO");
}

// Reads the tags without going through current_tags, so the checks do not rest on the code under
// test. A missing tags line and a scalar value both give an empty list.
std::vector<std::string> tags_by_parser(std::string_view text) {
  auto parsed = meta::parse_meta(text);
  auto it = parsed.map.find("tags");
  if (it == parsed.map.end() || !it->second.as_list()) return {};
  return *it->second.as_list();
}

TEST(ReviewTag, AddedAndRemovedAsTheParserReadsIt) {
  struct Case {
    const char* name;
    std::string_view source;
    std::string_view ensured;
  };
  // The scalar row loses "plain": the parser sees no list there, so the new list starts empty. In
  // the quoting row the item with a comma and the empty item need their quotes to be read back,
  // while "two words" is written without any.
  const Case cases[] = {
      {"appended after the others", "%%LORVIX-META v=0.1\n%% tags: [a]\n%%END-META\n",
       "%%LORVIX-META v=0.1\n%% tags: [a, needs_review]\n%%END-META\n"},
      {"no tags line", "%%LORVIX-META v=0.1\n%% id: q\n%%END-META\n",
       "%%LORVIX-META v=0.1\n%% id: q\n%% tags: [needs_review]\n%%END-META\n"},
      {"a scalar tags value", "%%LORVIX-META v=0.1\n%% tags: plain\n%%END-META\n",
       "%%LORVIX-META v=0.1\n%% tags: [needs_review]\n%%END-META\n"},
      {"items that need quotes", "%%LORVIX-META v=0.1\n%% tags: [\"a,b\", \"\", two words]\n%%END-META\n",
       "%%LORVIX-META v=0.1\n%% tags: [\"a,b\", \"\", two words, needs_review]\n%%END-META\n"},
  };
  for (const Case& c : cases) {
    auto ensured = ensure_meta_tag(c.source);
    ASSERT_TRUE(ensured) << c.name;
    EXPECT_EQ(*ensured, c.ensured) << c.name;
    // The parser reads back what was meant, and removing gives the old tags.
    auto before = tags_by_parser(c.source);
    auto after = tags_by_parser(*ensured);
    // Guards back() and pop_back(), which are undefined on an empty vector.
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "needs_review") << c.name;
    after.pop_back();
    EXPECT_EQ(after, before) << c.name;
    // Compares tag lists and not text: where there was no tags line, removal leaves "%% tags: []"
    // behind.
    EXPECT_EQ(tags_by_parser(remove_meta_tag(*ensured).value()), before) << c.name;
  }

  // The odd spacing is deliberate: a rewrite would turn the line into "%% tags: [a,
  // needs_review]", so equality with the source shows that nothing was rewritten.
  const std::string_view has = "%%LORVIX-META v=0.1\n%%  tags:[a,needs_review]\n%%END-META\n";
  EXPECT_EQ(ensure_meta_tag(has).value(), has);
  const std::string_view without = "%%LORVIX-META v=0.1\n%%  tags:[a]\n%%END-META\n";
  EXPECT_EQ(remove_meta_tag(without).value(), without);
  // Both review tags go, while the repeated "a" stays twice: removal does not tidy other
  // duplicates.
  EXPECT_EQ(remove_meta_tag("%%LORVIX-META v=0.1\n%% tags: [needs_review, a, needs_review, a]\n%%END-META\n").value(),
            "%%LORVIX-META v=0.1\n%% tags: [a, a]\n%%END-META\n");
  EXPECT_EQ(remove_meta_tag("%%LORVIX-META v=0.1\n%% tags: [needs_review]\n%%END-META\n").value(),
            "%%LORVIX-META v=0.1\n%% tags: []\n%%END-META\n");
  // set_meta_field would accept this text, since it has a tags line to replace; the refusal comes
  // from current_tags, which runs first.
  EXPECT_EQ(ensure_meta_tag("%%LORVIX-META v=0.1\n%% tags: [a]\n").error().message(), kNotClosed);
  EXPECT_EQ(current_tags("正文").error().message(), kNotClosed);
}

}  // namespace
}  // namespace lorvix::import::meta_edit
