// Answer keys from small texts: areas and their headings, chapters and runs,
// subsection labels, inline and continued items, running heads over several
// sources, the pairing of answer blocks with question blocks and its notes.
#include <gtest/gtest.h>

#include "app/import/text/answer_pairing.hpp"
#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"
#include "core/dedup.hpp"

namespace lorvix::import::answer_pairing {
namespace {

AnswerKey key_of(std::string_view text) {
  const SourceText sources[] = {{text, 0}};
  return AnswerKey::build(sources);
}

// "stem→answer (note)" per entry, "-" for an entry without answer.
std::vector<std::string> keyed(const AnswerKey& key) {
  std::vector<std::string> out;
  for (const QuestionEntry& e : key.entries) {
    std::string s = e.stem + "→";
    if (!e.answer) {
      s += "-";
    } else {
      s += e.answer->text + "/" + e.answer->label;
      if (e.answer->note) s += " (" + *e.answer->note + ")";
    }
    out.push_back(std::move(s));
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(AnswerKeyBuild, AreasHeadingsAndLabels) {
  const struct {
    const char* name;
    std::string_view text;
    Strings entries;
    std::size_t answer_items;
  } cases[] = {
      {"no answer heading", "习题\n1. 甲题\n2. 乙题\n", {"甲题→-", "乙题→-"}, 0},
      {"items before any area are not recorded", "1. 甲题\n2. 乙题\n参考答案\n1. A\n", {}, 1},
      {"unlabelled blocks pair with a note", "习题\n1. 甲题\n2. 乙题\n参考答案\n1. A\n2. 答：B\n",
       {"甲题→A/ (答案区未标注题型小节)", "乙题→B/ (答案区未标注题型小节)"}, 2},
      {"labelled blocks pair without a note",
       "习题\n一、选择题（每题3分）\n1. 甲题\n2. 乙题\n参考答案\n一、选择题\n1. A\n2. B\n",
       {"甲题→A/choice", "乙题→B/choice"}, 2},
      {"a choice answer never pairs with a single block",
       "习题\n一、单项选择题\n1. 甲题\n参考答案\n一、选择题\n1. A\n", {"甲题→-"}, 1},
      {"kind words in table order", "习题\n三、不定项选择题\n1. 甲\n（二）判断与填空\n1. 乙\n四、其他题型\n1. 丙\n"
       "习题答案与解析\n三、不定项选择题\n1. AB\n（二）判断\n1. 对\n四、其他题型\n1. 略\n",
       {"甲→AB/multi", "乙→-", "丙→略/其他题型"}, 3},
      {"answers past the question block",
       "习题\n1. 甲\n2. 乙\n参考答案\n1. A\n5. E\n",
       {"甲→A/ (答案题号超出该组题目数量；答案区未标注题型小节)", "乙→-"}, 2},
      {"first non-empty answer wins", "习题\n1. 甲\n2. 乙\n答案：\n1. 答：\n2.\n2. 解:B\n2. C\n",
       {"甲→-", "乙→B/ (答案区未标注题型小节)"}, 4},
      {"table-of-contents lines are no headings", "参考答案 …… 12\n习题\n1. 甲\n", {"甲→-"}, 0},
      {"spaced headings and subsections; page numbers go, a long number line continues",
       "课后习题 \u3000 A3\n（ 一 ）填空题\n1. 甲\n12\n- 3 -\niv\n2024 年全国卷\n参考答案\n（一）填空\n1. 对\n",
       {"甲2024年全国卷→对/fill"}, 1},
      {"four closing characters make no heading", "习题ABCD\n1. 甲\n", {}, 0},
  };
  for (const auto& c : cases) {
    const AnswerKey key = key_of(c.text);
    EXPECT_EQ(keyed(key), c.entries) << c.name;
    EXPECT_EQ(key.answer_items.size(), c.answer_items) << c.name;
    std::uint64_t answered = 0;
    for (const auto& e : key.entries) answered += e.answer ? 1 : 0;
    EXPECT_EQ(key.keyed, answered) << c.name;
    EXPECT_FALSE(key.multi_source) << c.name;
  }
}

TEST(AnswerKeyBuild, ChaptersAndRuns) {
  // Without question headings a chapter line opens the question area, and
  // a later chapter inside the answers goes back to questions.
  const AnswerKey two = key_of("第一章 函数\n1. 甲\n参考答案\n1. A\n第二章 数列\n1. 乙\n参考答案\n1. B\n");
  EXPECT_EQ(keyed(two), (Strings{"甲→A/ (答案区未标注题型小节)", "乙→B/ (答案区未标注题型小节)"}));

  // With question headings it stays in the answer area: a new run there.
  const AnswerKey headed =
      key_of("第一章 习题\n1. 甲\n第二章 习题\n1. 乙\n参考答案\n第一章\n1. A\n第二章\n1. B\n");
  EXPECT_EQ(keyed(headed), (Strings{"甲→A/ (答案区未标注题型小节)", "乙→B/ (答案区未标注题型小节)"}));

  // A chapter answer heading sets the chapter, and answers prefer the block of their chapter.
  const AnswerKey by_chapter = key_of("习题\n第1章\n1. 甲\n第2章\n1. 乙\n第2章 参考答案\n1. B\n");
  EXPECT_EQ(keyed(by_chapter), (Strings{"甲→-", "乙→B/ (答案区未标注题型小节)"}));
  // A block of another chapter is noted when a block of the answer's chapter exists.
  const AnswerKey mismatch = key_of("习题\n第1章\n1. 甲\n第2章\n1. 乙\n参考答案\n1. A\n1. B\n");
  EXPECT_EQ(keyed(mismatch), (Strings{"甲→B/ (答案区第 2 章与题目第 1 章不一致；答案区未标注题型小节)",
                                      "乙→A/ (答案区未标注题型小节)"}));

  // Chinese and full-width chapter numbers; the current chapter's own line changes nothing.
  const AnswerKey same = key_of("第十二章\n1. 甲\n第１２章 复习\n2. 乙\n");
  EXPECT_EQ(keyed(same), (Strings{"甲→-", "乙→-"}));
  EXPECT_EQ(same.entries[0].stem, "甲");
}

TEST(AnswerKeyBuild, ItemsInlineContinuedAndRefused) {
  const AnswerKey inline_items = key_of("习题\n1. 甲\n2. 乙\n3. 丙\n4. 丁\n参考答案\n1.A 2.C 3、B 4．D\n");
  EXPECT_EQ(keyed(inline_items),
            (Strings{"甲→A/ (答案区未标注题型小节)", "乙→C/ (答案区未标注题型小节)", "丙→B/ (答案区未标注题型小节)",
                     "丁→D/ (答案区未标注题型小节)"}));
  EXPECT_EQ(split_inline_items("1、A 2、B")->size(), 2u);
  EXPECT_FALSE(split_inline_items("1.5 2.5"));
  EXPECT_FALSE(split_inline_items("2.A 1.B"));
  EXPECT_FALSE(split_inline_items("见 1.A 2.B"));
  EXPECT_FALSE(split_inline_items("1. 三角形的内角和等于一百八十度而且外角和是三百六十度 2. B"));

  const AnswerKey falling = key_of("习题\n1. 甲\n2. 乙\n参考答案\n2.A 1.B\n");
  EXPECT_EQ(keyed(falling), (Strings{"甲→-", "乙→A 1.B/ (答案区未标注题型小节)"}));

  const AnswerKey decimals = key_of("习题\n1. 甲\n参考答案\n1. A\n1.5 2.5\n");
  EXPECT_EQ(keyed(decimals), (Strings{"甲→A\n1.5 2.5/ (答案区未标注题型小节)"}));

  // An empty item takes the next line without a line feed; a "1." line in
  // a block numbered with 、 is text; page numbers are dropped.
  const AnswerKey continued = key_of("习题\n12.\n已知函数\n二、填空题\n1、甲\n1. 不是新题\n- 3 -\n");
  EXPECT_EQ(keyed(continued), (Strings{"已知函数→-", "甲1不是新题→-"}));
}

TEST(AnswerKeyBuild, RunningHeadsOverSources) {
  const SourceText three[] = {{"习题\n1. 甲\n2. 乙\n3. 丙", 0},
                              {"参考答案\n1. A", 1},
                              {"参考答案\n2. B", 2},
                              {"参考答案\n3. C", 3}};
  const AnswerKey repeated = AnswerKey::build(three);
  EXPECT_TRUE(repeated.multi_source);
  // One area: the answers stay in one block and pair with one question block.
  EXPECT_EQ(keyed(repeated), (Strings{"甲→A/ (答案区未标注题型小节)", "乙→B/ (答案区未标注题型小节)",
                                      "丙→C/ (答案区未标注题型小节)"}));
  EXPECT_EQ(repeated.answer_sources, (std::set<std::uint32_t>{1, 2, 3}));

  const SourceText two[] = {{"习题\n1. 甲\n2. 乙", 0}, {"参考答案\n1. A", 1}, {"参考答案\n2. B", 2}};
  // Not repeated: every heading starts a new run and a new block, and the
  // second block finds no unpaired question block after the first's.
  EXPECT_EQ(keyed(AnswerKey::build(two)), (Strings{"甲→A/ (答案区未标注题型小节)", "乙→-"}));
}

TEST(AnswerKeyBuild, ScannerStartItem) {
  Scanner s;
  EXPECT_FALSE(s.start_item(1, U'.', 0, "甲"));
  s.area = Area::Question;
  s.pending_label = "fill";
  s.chapter = 3;
  EXPECT_TRUE(s.start_item(1, U'．', 0, " 甲 "));
  EXPECT_TRUE(s.start_item(2, U'.', 0, "乙"));
  EXPECT_FALSE(s.start_item(3, U'、', 0, "丙"));
  EXPECT_TRUE(s.start_item(1, U'.', 0, "丁"));  // a restart copies the label
  ASSERT_EQ(s.blocks.size(), 2u);
  EXPECT_EQ(s.blocks[0].label, "fill");
  EXPECT_EQ(s.blocks[0].delimiter, U'.');
  EXPECT_EQ(s.blocks[0].chapter, 3u);
  EXPECT_EQ(s.blocks[0].items[0].text, "甲");
  EXPECT_EQ(s.blocks[1].label, "fill");
  EXPECT_FALSE(s.pending_label);
}

TEST(ParseChineseNumber, DecimalAndChineseNumerals) {
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> value;
  } cases[] = {{"十二", 12},   {"二十", 20},   {"三百二十", 320}, {"一百零五", 105}, {"十", 10},       {"１２", 12},
               {" +7 ", 7},    {"两", {}},     {"千", {}},        {"4294967295", 4294967295u},  {"4294967296", {}},
               {"三十一", 31}, {"2十", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_chinese_number(c.text), c.value) << c.text;
}

// The stem as its four steps define it, to hold the quicker paths against.
std::string reference_stem(std::string_view text) {
  const std::string plain = regex::Regex::must(LATEX_COMMAND).replace_all(text, "");
  std::string_view rest = utf8::trim_start(plain);
  if (const auto m = regex::Regex::must(ITEM_START).find(rest)) rest.remove_prefix(m->end());
  const std::string normalized = dedup::normalize_for_dedup(rest);
  std::string kept;
  for (const auto& m : regex::Regex::must(R"([\p{Alphabetic}\p{N}])").find_all(normalized)) kept += m.str();
  return std::string(utf8::cut_scalars(kept, 120));
}

TEST(NormalizeStem, QuickPathsGiveWhatTheStepsGive) {
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "已知函数，";
  const std::string texts[] = {
      "已知 $f(x)=x^2$，求 f(2)。", "e\u0301tude café", "x² + ③ = ℃", "Ｆｕｌｌ－ｗｉｄｔｈ：ＡＢＣ１２３",
      "α+β=π，Ω≠ω", "\u00a0『甲』〇々〆", "ﬁ ligature ㍱", "\u1100\u1161 한글", "1. \\textbf{粗} 体",
      long_text + "e\u0301", std::string(400, '.') + "甲乙" + std::string(200, 'a'),
      long_text + long_text + "Ⅻ", "〔注〕①②③④⑤⑥⑦⑧⑨⑩",
  };
  for (const std::string& t : texts) EXPECT_EQ(normalize_stem(t), reference_stem(t)) << t;
}

TEST(NormalizeStem, CommandsNumberAndPunctuationGo) {
  EXPECT_EQ(normalize_stem("  12. 已知 \\frac{1}{2}，求 $x^2$ 的值。"), "已知12求x2的值");
  EXPECT_EQ(normalize_stem("Ｆｕｌｌ　ｗｉｄｔｈ ABC"), "fullwidthabc");
  EXPECT_EQ(normalize_stem(std::string(200, 'a')), std::string(120, 'a'));
  EXPECT_EQ(normalize_stem("\\item* 甲"), "甲");
}

}  // namespace
}  // namespace lorvix::import::answer_pairing
