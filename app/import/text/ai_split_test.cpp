// Windows of imported text: the default scheme at its 8,000-character edge,
// the question-aligned scheme of the one custom model, window counts and
// ranges, question-line starts and the overlap form.
#include "app/import/text/ai_split.hpp"

#include <gtest/gtest.h>

#include "core/base/utf8.hpp"

namespace lorvix::import::ai_split {
namespace {

using ai::types::Provider;

const Provider kMimo = Provider::custom("公司网关");
// The outer blank, the tab and the mixed case are deliberate: the model test must trim and ignore
// ASCII case before it compares.
constexpr std::string_view kMimoModel = " XiaoMi/MiMo-V2.5\t";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Drops the window texts, so expectations compare offsets only; where the text matters it is
// checked separately.
std::vector<WindowRange> ranges(const std::vector<segment::Window>& windows) {
  std::vector<WindowRange> out;
  for (const auto& w : windows) out.push_back({w.start, w.end});
  return out;
}

TEST(QuestionLineStarts, OnlyLinesThatBeginWithANumberAndADelimiter) {
  // The last four lines must be refused: two begin with a bracket or an ideograph, one has a
  // letter before its number, and "7 卯" has no delimiter.
  const std::string text = "前言\n1. 甲\n  12) 乙\n\t3、丙\n4．丁\n５） 戊\n(1) 子\n第1题 丑\n x 6. 寅\n7 卯\n";
  std::vector<std::size_t> expected;
  // An expected offset is the start of the line, indentation included, not that of the digit. The
  // search returns the first occurrence, so each sample must be unique in the text.
  for (std::string_view line : {"1. 甲", "  12) 乙", "\t3、丙", "4．丁", "５） 戊"}) expected.push_back(text.find(line));
  EXPECT_EQ(question_line_starts(text), expected);
  EXPECT_TRUE(question_line_starts("").empty());
}

TEST(DefaultImportWindows, OneWindowUpTo8000Characters) {
  EXPECT_EQ(default_import_windows(""), (std::vector<segment::Window>{{"", 0, 0}}));
  // Each character takes three bytes, so this is 24,000 bytes: a limit counted in bytes would
  // split it.
  const std::string exact = repeat("题", 8000);
  EXPECT_EQ(ranges(default_import_windows(exact)), (std::vector<WindowRange>{{0, exact.size()}}));
  const std::string over = repeat("题", 8001);
  const auto windows = default_import_windows(over);
  // Without a blank line the cut falls at character 8,000 itself; the second window starts 400
  // earlier, at 7,600, and holds the last 401 characters.
  EXPECT_EQ(ranges(windows), (std::vector<WindowRange>{{0, 3 * 8000}, {3 * 7600, 3 * 8001}}));
  EXPECT_EQ(windows[1].text, over.substr(3 * 7600));
}

TEST(DefaultImportWindows, LongTextsCutAfterBlankLinesWithOverlap) {
  // All ASCII, so bytes equal characters. The cuts are 2 × 3,902 = 7,804 and 4 × 3,902 = 15,608;
  // the middle window is 8,204 long, so a blank line past 8,000 characters can be chosen.
  const std::string text = repeat(repeat("x", 3900) + "\n\n", 5);  // blank lines end at 3,902 × k
  EXPECT_EQ(ranges(default_import_windows(text)),
            (std::vector<WindowRange>{{0, 7804}, {7404, 15608}, {15208, text.size()}}));
}

TEST(SelectImportWindows, OnlyTheCustomMimoModelIsQuestionAligned) {
  EXPECT_TRUE(is_command_code_mimo_v2_5(kMimo, kMimoModel));
  EXPECT_TRUE(is_command_code_mimo_v2_5(kMimo, "xiaomi/mimo-v2.5"));
  EXPECT_FALSE(is_command_code_mimo_v2_5(Provider::of(Provider::Kind::OpenAi), kMimoModel));
  EXPECT_FALSE(is_command_code_mimo_v2_5(kMimo, "xiaomi/mimo-v2.5-pro"));

  const std::string text = "1. " + repeat("甲", 100) + "\n2. 乙\n";
  // The text is far below 8,000 characters, so one window here and two below tell the schemes
  // apart.
  EXPECT_EQ(select_import_windows(text, Provider::of(Provider::Kind::MiLm), kMimoModel).size(), 1u);
  EXPECT_EQ(ranges(select_import_windows(text, kMimo, kMimoModel)),
            (std::vector<WindowRange>{{0, text.find("2.")}, {text.find("2."), text.size()}}));
  EXPECT_TRUE(select_import_windows("", kMimo, kMimoModel).empty());
}

TEST(SelectImportWindows, QuestionAlignedBlocks) {
  // Without question lines: fixed cuts of 400 with an overlap of 50.
  const std::string plain = repeat("文", 900);
  // Each start advances by 400 − 50 = 350 characters; the last window is cut short at 900.
  EXPECT_EQ(ranges(select_import_windows(plain, kMimo, kMimoModel)),
            (std::vector<WindowRange>{{0, 3 * 400}, {3 * 350, 3 * 750}, {3 * 700, 3 * 900}}));

  // The preamble goes with the first question; a long block is cut, its
  // offsets shifted into the whole text; short blocks are never merged.
  const std::string preamble = "一、选择题\n";
  const std::string q1 = "1. " + repeat("长", 500) + "\n";
  const std::string q2 = "2. 短\n";
  const std::string q3 = "3) 短\n";
  const std::string text = preamble + q1 + q2 + q3;
  const std::size_t s2 = (preamble + q1).size(), s3 = s2 + q2.size();
  const std::size_t first_chars = utf8::count_scalars(preamble + q1);  // 510
  ASSERT_EQ(first_chars, 510u);
  // One-byte and three-byte characters are mixed, so offsets must be looked up: character 400 is
  // at byte 19 + 3 × 391 = 1,192.
  const std::size_t cut = utf8::offset_of_scalar(text, 400);
  const std::size_t second = utf8::offset_of_scalar(text, 350);
  // The 510-character first block gives characters 0–400 and 350–510. The overlap stays inside a
  // block: the next window starts exactly at s2.
  EXPECT_EQ(ranges(select_import_windows(text, kMimo, kMimoModel)),
            (std::vector<WindowRange>{{0, cut}, {second, s2}, {s2, s3}, {s3, text.size()}}));
  EXPECT_EQ(import_window_ranges_for_cleaned_content(text, kMimo, kMimoModel),
            ranges(select_import_windows(text, kMimo, kMimoModel)));
  EXPECT_EQ(select_import_windows(text, kMimo, kMimoModel)[1].text, text.substr(second, s2 - second));

  // A single question line at the start: one block, the whole text, cut by size.
  const std::string single = "1. " + repeat("长", 747);
  EXPECT_EQ(ranges(select_import_windows(single, kMimo, kMimoModel)),
            (std::vector<WindowRange>{{0, utf8::offset_of_scalar(single, 400)},
                                      {utf8::offset_of_scalar(single, 350), single.size()}}));
}

TEST(WindowCountForImport, DefaultWithoutProviderOrModel) {
  EXPECT_EQ(window_count_for_import("", std::nullopt, std::nullopt), 1u);
  // The aligned scheme has no window for the empty text, whereas the default has one, so zero is a
  // valid count.
  EXPECT_EQ(window_count_for_import("", kMimo, kMimoModel), 0u);
  EXPECT_EQ(window_count_for_import("", kMimo, std::nullopt), 1u);
  const std::string text = "1. 甲\n2. 乙\n3. 丙\n";
  EXPECT_EQ(window_count_for_import(text, kMimo, kMimoModel), 3u);
  EXPECT_EQ(window_count_for_import(text, std::nullopt, kMimoModel), 1u);
  EXPECT_EQ(window_count_for_import(text, Provider::of(Provider::Kind::Qwen), kMimoModel), 1u);
}

TEST(NormalizeForOverlap, DropsEveryKindOfWhiteSpace) {
  EXPECT_EQ(normalize_for_overlap("A B\n\u3000C"), "ABC");
  EXPECT_EQ(normalize_for_overlap("题\u00a0目\u2009一\t\r\u202f"), "题目一");
  // The zero-width space lacks the Unicode White_Space property, so it must stay.
  EXPECT_EQ(normalize_for_overlap("\u200b"), "\u200b");
}

}  // namespace
}  // namespace lorvix::import::ai_split
