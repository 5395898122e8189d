// The index values of a question: list form, numbers, content bits, search text.
#include "app/index/storage.hpp"

#include <gtest/gtest.h>

#include "core/parser.hpp"

namespace lorvix::storage {
namespace {

// Checks the pure index values of a question on small META blocks, without a database. The text
// passes through the real META parser first, so the cases also pin down how parsing and extraction
// fit together. For the content bits the full text and a body with blanked comments are prepared
// separately, as content_flags expects.
MetaMap meta_of(std::string_view lines) {
  return meta::parse_meta("%%LORVIX-META v=0.2\n" + std::string(lines) + "%%END-META\n").map;
}

TEST(IndexValues, DelimitedLists) {
  // Kept apart from the letters because a hex escape takes every hex digit that follows: "\x1fa"
  // would be one escape, not a separator and an a.
  const std::string sep = "\x1f";
  EXPECT_EQ(encode_tags(std::vector<std::string>{"a", "", "b"}), sep + "a" + sep + "b" + sep);
  EXPECT_EQ(encode_tags(std::vector<std::string>{}), "");
  EXPECT_EQ(encode_tags(std::vector<std::string>{"", ""}), "");
  // The first item consists of the separator alone and vanishes; the second loses its inner one
  // and stays a single name.
  EXPECT_EQ(encode_tags(std::vector<std::string>{sep, "x" + sep + "y"}), sep + "xy" + sep);
  EXPECT_EQ(encode_tags(std::optional<std::string>()), "");
  EXPECT_EQ(meta_list(meta_of("%% tags: 代数\n"), "tags"), sep + "代数" + sep);
  EXPECT_EQ(meta_list(meta_of("%% tags: a, b\n"), "tags"), sep + "a, b" + sep);
  // Order and repeats are kept in the list form; counting a name once per question is left to the
  // aggregation.
  EXPECT_EQ(meta_list(meta_of("%% tags: [b, a, b]\n"), "tags"), sep + "b" + sep + "a" + sep + "b" + sep);
  EXPECT_EQ(meta_list(meta_of(""), "tags"), "");
}

TEST(IndexValues, NumbersFromMeta) {
  struct Case {
    std::string line;
    std::optional<std::int64_t> difficulty, year;
    std::optional<double> score, p_value;
  };
  // An empty {} expects no value. Each line is checked against all four numbers, so a case also
  // shows that a key does not spill into another field. The limits are probed from just outside,
  // with 101 and -1 for difficulty and 1.01 for the p value.
  const Case cases[] = {
      {"%% difficulty: 80\n", 80, {}, {}, {}},
      {"%% difficulty: \" 80 \"\n", 80, {}, {}, {}},
      {"%% difficulty: 101\n", {}, {}, {}, {}},
      {"%% difficulty: -1\n", {}, {}, {}, {}},
      {"%% difficulty: 80.5\n", {}, {}, {}, {}},
      {"%% difficulty: 80.0\n", {}, {}, {}, {}},
      {"%% year: \"-300\"\n", {}, -300, {}, {}},
      {"%% year: 2024年\n", {}, {}, {}, {}},
      {"%% score: 12.5\n", {}, {}, 12.5, {}},
      {"%% score: inf\n", {}, {}, {}, {}},
      {"%% score: NaN\n", {}, {}, {}, {}},
      {"%% score: [1, 2]\n", {}, {}, {}, {}},
      {"%% p_value: 0.75\n", {}, {}, {}, 0.75},
      {"%% p_value: 1\n", {}, {}, {}, 1.0},
      {"%% p_value: \"0\"\n", {}, {}, {}, 0.0},
      {"%% p_value: 1.01\n", {}, {}, {}, {}},
      {"%% p_value: -0.1\n", {}, {}, {}, {}},
      {"%% p_value: true\n", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = meta_of(c.line);
    auto f = extract_filter_metadata(m);
    EXPECT_EQ(f.difficulty, c.difficulty);
    EXPECT_EQ(f.year, c.year);
    EXPECT_EQ(f.score, c.score);
    EXPECT_EQ(extract_p_value(m), c.p_value);
  }
  auto f = extract_filter_metadata(meta_of("%% source: \" 期末 \"\n%% points: [函数]\n"));
  // scalar_text does not trim, so the blanks inside the quotes are already gone when it receives
  // the text.
  EXPECT_EQ(f.source, "期末");
  EXPECT_EQ(f.points, "\x1f函数\x1f");
}

std::int64_t flags_of(std::string_view meta_lines, std::string_view body) {
  std::string full = "%%LORVIX-META v=0.2\n" + std::string(meta_lines) + "%%END-META\n" + std::string(body);
  // The META block is cut off before comments are blanked, so its lines cannot count as body. The
  // full text still goes in beside it for the analysis tags.
  std::string blanked = parser::blank_comments(parser::content_after_meta(full));
  return content_flags(full, blanked, meta::parse_meta(full).map);
}

TEST(IndexValues, ContentBits) {
  struct Case {
    std::string meta, body;
    std::int64_t flags;
  };
  // A blank answer sets nothing, while one non-blank item in a list is enough. A PDF under media
  // counts as an image, and unknown or missing extensions set no bit. The commented
  // \includegraphics must give 0, yet the %%ANALYSIS lines, comments as well, must be found.
  const Case cases[] = {
      {"", "\\fillin*{3}", kContentAnswer},
      {"", "\\fillin{3}", 0},
      {"%% answer: \"  \"\n", "", 0},
      {"%% answer_alt: [\"\", B]\n", "", kContentAnswer},
      {"", "\\paren[\\true]", kContentAnswer},
      {"", "\\begin{solution}x\\end{solution}", kContentAnswer},
      {"%% media: [clip.MP4]\n", "", kContentMedia},
      {"%% media: scan.pdf\n", "", kContentImage},
      {"%% media: [notes.txt, noext]\n", "", 0},
      {"", "% \\includegraphics{a.png}\n", 0},
      {"", "\\includegraphics{a.png}", kContentImage},
      {"", "\\begin{tblr}{}\\end{tblr}", kContentTable},
      {"", "%%ANALYSIS:video:v.mp4\n", kContentAnalysis | kContentMedia},
      {"", "%%ANALYSIS:text\n", kContentAnalysis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta + c.body);
    EXPECT_EQ(flags_of(c.meta, c.body), c.flags);
  }
}

TEST(IndexValues, SearchMetaKeepsEmptyTexts) {
  // The four blanks after the second text belong to four empty parts, which keep their places.
  EXPECT_EQ(search_meta_text("q1", "单选", "", "", "", ""), "q1 单选    ");
}

}  // namespace
}  // namespace lorvix::storage
