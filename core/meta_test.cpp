// Metadata block reader: block layout, every finding, and the value typing
// rules (comments, lists, numbers, quoting).
#include "core/meta.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace lorvix::meta {
namespace {

// Exercises the reader through whole blocks of text. The two helpers wrap entries in an opening
// and a closing line, so the value tests run through parse_meta and cover the colon split, the
// comment cut and the typing together. A raw value passed to value_of must therefore fit on one
// line and raise no finding. The block layout tests build their own texts where line numbers, a
// byte order mark or a missing close matter.
std::string block(std::string_view lines) {
  return "%%LORVIX-META v=0.1\n" + std::string(lines) + "%%END-META\n";
}

MetaValue value_of(std::string_view raw) {
  const MetaParse p = parse_meta(block("%% k: " + std::string(raw) + "\n"));
  EXPECT_TRUE(p.findings.empty()) << raw;
  return p.map.at("k");
}

TEST(ParseMeta, TextWithoutBlockGivesEmptyResult) {
  // A closing line or an entry has no effect until a block has been opened, so even "closed" stays
  // false.
  const MetaParse p = parse_meta("hello\n%%END-META\n%% id: x\n");
  EXPECT_TRUE(p.findings.empty());
  EXPECT_FALSE(p.version);
  EXPECT_TRUE(p.map.empty());
  EXPECT_FALSE(p.opened);
  EXPECT_FALSE(p.closed);
}

TEST(ParseMeta, ReadsVersionFromOpeningLine) {
  struct Case {
    const char* line;
    std::optional<std::string> version;
  };
  // An absent version and an empty one differ: "v = 0.1" does not start with "v=" and gives none,
  // while "v=" gives an empty text. No space is needed after the marker.
  for (const Case& c : {Case{"  %%LORVIX-META v= 0.1", "0.1"}, {"%%LORVIX-META v = 0.1", std::nullopt},
                        {"%%LORVIX-META", std::nullopt}, {"%%LORVIX-META v=", ""},
                        {"\u3000%%LORVIX-METAv=2 ", "2"}}) {
    const MetaParse p = parse_meta(std::string(c.line) + "\n%%END-META");
    EXPECT_TRUE(p.opened && p.closed) << c.line;
    EXPECT_EQ(p.version, c.version) << c.line;
  }
}

TEST(ParseMeta, ReportsBadLinesWithTheirNumbersAndKeepsGoodOnes) {
  const std::string text =
      "preface\r\n%%LORVIX-META v=0.1\r\n%% id: q1\r\n\r\n%%   \r\n%% note\r\n  stray text\r\n%% : x\r\n"
      "%% id: q2\r\n  %%END-META trailing\r\n%% after: 1\r\n";
  const MetaParse p = parse_meta(text);
  // Must be an ASSERT, since the lines below index the findings.
  ASSERT_EQ(p.findings.size(), 3u);
  EXPECT_EQ(p.findings[0], Finding::error("V-META", 4, "元数据块内的行必须以 `%%` 开头："));
  EXPECT_EQ(p.findings[1], Finding::error("V-META", 6, "元数据行无法解析为 `key: value`：note"));
  EXPECT_EQ(p.findings[2], Finding::error("V-META", 7, "元数据块内的行必须以 `%%` 开头：  stray text"));
  EXPECT_TRUE(p.closed);
  EXPECT_EQ(p.map.size(), 2u);
  EXPECT_EQ(*p.map.at("id").as_str(), "q2");
  EXPECT_EQ(*p.map.at("").as_str(), "x");
  EXPECT_FALSE(p.map.contains("after"));
}

TEST(ParseMeta, MissingCloseIsAFileFinding) {
  // The byte order mark must be removed first, or the opening marker would not be at the start of
  // its line.
  const MetaParse p = parse_meta("\xEF\xBB\xBF%%LORVIX-META\n%% id: a\n");
  EXPECT_TRUE(p.opened);
  EXPECT_FALSE(p.closed);
  ASSERT_EQ(p.findings.size(), 1u);
  EXPECT_EQ(p.findings[0], Finding::error("V-META", 0, "`%%LORVIX-META` 块缺少 `%%END-META` 闭合"));
  EXPECT_EQ(*p.map.at("id").as_str(), "a");
}

TEST(ParseMeta, OnlyTheFirstBlockCountsAndKeysSortByBytes) {
  // The second block is never closed, yet no finding is expected, because reading ends at the
  // first close. "B" (0x42) sorts before "a" (0x61), and the multi-byte key comes last.
  const MetaParse p = parse_meta(block("%% b: 1\n%% B: 2\n%% 中: 3\n%% a: 0\n") + "%%LORVIX-META\n%% z: 9\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.map) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "中"}));
  EXPECT_TRUE(p.findings.empty());
}

TEST(ReadValue, CommentsAndQuotes) {
  struct Case {
    const char* raw;
    const char* text;
  };
  // The quotes in x: "y # z" protect the "#" because they follow a colon, but they stay in the
  // result since they do not enclose the whole value. In x "y # z" the quote follows a letter, so
  // the comment is cut.
  for (const Case& c : {Case{"A # 正确答案", "A"}, {"\"A # B\"", "A # B"}, {"a#b", "a#b"}, {"#fff", ""},
                        {"\"#fff\"", "#fff"}, {"'x # y'  # z", "x # y"}, {"it's # x", "it's"},
                        {"a\t# x", "a"}, {"\"a \\\" # b\" # c", "a \" # b"}, {"x: \"y # z\"", "x: \"y # z\""},
                        {"x \"y # z\"", "x \"y"}, {"a:b:c", "a:b:c"}, {"\"12\"", "12"}, {"'true'", "true"},
                        {"True", "True"}, {"'", "'"}, {"\"\"", ""}}) {
    const MetaValue v = value_of(c.raw);
    ASSERT_EQ(v.kind(), MetaValue::Kind::Str) << c.raw;
    EXPECT_EQ(*v.as_str(), c.text) << c.raw;
  }
}

TEST(ReadValue, Lists) {
  struct Case {
    const char* raw;
    MetaValue::List items;
  };
  // Items are not typed: "[1, 2]" holds the texts "1" and "2". Inner brackets do not nest, and a
  // backslash escapes a quote only inside double quotes.
  for (const Case& c : {Case{"[a, \"b,c\", 'd']", {"a", "b,c", "d"}}, {"[a,,b]", {"a", "", "b"}},
                        {"[a,]", {"a", ""}}, {"[ ]", {}}, {"[]", {}}, {"[[a],b]", {"[a]", "b"}},
                        {"[1, 2] # c", {"1", "2"}}, {"[x\"a,b\"]", {"x\"a", "b\""}},
                        {"[\"a\\\",b\", c]", {"a\",b", "c"}}, {"['a\\', b]", {"a\\", "b"}},
                        {"[\"x # y\"]", {"x # y"}}}) {
    const MetaValue v = value_of(c.raw);
    ASSERT_EQ(v.kind(), MetaValue::Kind::List) << c.raw;
    EXPECT_EQ(*v.as_list(), c.items) << c.raw;
  }
  // One bracket is both first and last character, so the length test is what keeps it a text.
  EXPECT_EQ(value_of("[").kind(), MetaValue::Kind::Str);
}

TEST(ReadValue, NumbersAndBooleans) {
  EXPECT_EQ(value_of("12"), MetaValue::integer(12));
  EXPECT_EQ(value_of("007"), MetaValue::integer(7));
  EXPECT_EQ(value_of("-0"), MetaValue::integer(0));
  EXPECT_EQ(value_of("+5"), MetaValue::integer(5));
  EXPECT_EQ(value_of("12.0"), MetaValue::floating(12.0));
  EXPECT_EQ(value_of("99999999999999999999"), MetaValue::floating(1e20));
  // Overflow gives infinity instead of turning the value into a text.
  EXPECT_EQ(value_of("1e400"), MetaValue::floating(HUGE_VAL));
  EXPECT_EQ(value_of(".5"), MetaValue::floating(0.5));
  EXPECT_EQ(value_of("-Inf"), MetaValue::floating(-HUGE_VAL));
  // NaN is unequal to itself, so comparing with MetaValue::floating would fail even for a correct
  // result.
  EXPECT_TRUE(std::isnan(*value_of("NaN").as_float()));
  EXPECT_EQ(value_of("true"), MetaValue::boolean(true));
  EXPECT_EQ(value_of("false # no"), MetaValue::boolean(false));
  EXPECT_EQ(value_of("0x10"), MetaValue::str("0x10"));
  EXPECT_EQ(value_of("1e5x"), MetaValue::str("1e5x"));
}

TEST(MetaValue, ScalarStringsAndDebugTexts) {
  struct Case {
    MetaValue value;
    std::optional<std::string> scalar;
    const char* debug;
  };
  // The scalar form trims a text and writes numbers without an exponent. The debug form keeps the
  // padding and escapes control characters, so 1e20 reads as 21 digits in one and as "1e20" in the
  // other.
  for (const Case& c : {Case{MetaValue::str(" 甲 \n"), "甲", "Str(\" 甲 \\n\")"},
                        {MetaValue::str("a\"\\\t\x01"), "a\"\\\t\x01", "Str(\"a\\\"\\\\\\t\\u{1}\")"},
                        {MetaValue::integer(-3), "-3", "Int(-3)"},
                        {MetaValue::floating(0.5), "0.5", "Float(0.5)"},
                        {MetaValue::floating(3.0), "3", "Float(3.0)"},
                        {MetaValue::floating(1e20), "100000000000000000000", "Float(1e20)"},
                        {MetaValue::floating(1.5e-5), "0.000015", "Float(1.5e-5)"},
                        {MetaValue::floating(-HUGE_VAL), "-inf", "Float(-inf)"},
                        {MetaValue::floating(std::nan("")), "NaN", "Float(NaN)"},
                        {MetaValue::boolean(true), "true", "Bool(true)"},
                        {MetaValue::list({"a", "b"}), std::nullopt, "List([\"a\", \"b\"])"},
                        {MetaValue::list({}), std::nullopt, "List([])"}}) {
    EXPECT_EQ(c.value.as_scalar_string(), c.scalar) << c.debug;
    EXPECT_EQ(c.value.debug_text(), c.debug);
  }
}

}  // namespace
}  // namespace lorvix::meta
