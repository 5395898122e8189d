// Number formats against what a spreadsheet program shows for them: dates
// and times (with the 1900 reckoning's day 60), percents, fixed decimals,
// groups, sections, fractions, literals, and the built-in formats.
#include "app/import/number_format.hpp"

#include <gtest/gtest.h>

namespace lorvix::import::number_format {
namespace {

// Keeps two refusals apart: a code that Format::read turns down comes back as the text
// "<General>", while a format that was read but does not show this value passes its nullopt
// through. The tables below rely on that difference.
std::optional<std::string> shown(std::string_view code, double value, bool from_1904 = false) {
  auto format = Format::read(code);
  if (!format) return "<General>";
  return format->show(value, from_1904);
}

TEST(NumberFormat, NumbersShowAsTheirFormatWrites) {
  struct Case {
    std::string code;
    double value;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"0%", 0.25, "25%"},
      {"0.0%", 0.125, "12.5%"},
      {"0.00%", 0.125, "12.50%"},
      {"0.00", 3.14159, "3.14"},
      {"0.00", 1.005, "1.01"},
      {"0.00", 1e-7, "0.00"},
      {"0", 2.5, "3"},
      {"0", -2.5, "-3"},
      {"0", 1e20, "100000000000000000000"},
      {"0.0#", 2, "2.0"},
      {"0.0#", 2.345, "2.35"},
      {"#,##0.00", 1234567.891, "1,234,567.89"},
      {"#,##0", 999.5, "1,000"},
      {"#,##0;[Red]-#,##0", -1234.5, "-1,235"},
      {"#,##0;[RED]\\-#,##0", -1234.5, "-1,235"},
      {"0.00;(0.00);\"零\"", -1.5, "(1.50)"},
      {"0.00;(0.00);\"零\"", 0, "零"},
      {"0.0\"万\"", 12.34, "12.3万"},
      {"000-0000", 1234567, "123-4567"},
      {"0.00E+00", 12345, "1.23E+04"},
      {"0.00E+00", 0.00012345, "1.23E-04"},
      {"# ?/?", 0.5, " 1/2"},
      {"# ?/?", 1.25, "1 1/4"},
      {"?/?", 1.0 / 3, "1/3"},
      {"# ?\?/??", 3.14159, "3 14/99"},
      {"# ?/8", 0.3, " 2/8"},
      {"[$¥-804]#,##0.00", 1234.5, "¥1,234.50"},
      {"\"¥\"#,##0.00", 1234.5, "¥1,234.50"},
      {"_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)", 1234, " 1,234 "},
      {"_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)", 0, " - "},
      {"\"约\"General\"元\"", 12.5, "约12.5元"},
      // A crafted code costs no more than a real one.
      {"?/??????????????????????", 1.0 / 3, "1/3"},
      {"0." + std::string(300, '0'), 5, "<General>"},
      {"General", 12.5, "<General>"},
      {"@", 12.5, "<General>"},
      // Parts that are not read here leave the number as General writes it.
      {"[>=100]0;0.00", 5, std::nullopt},
      {"[DBNum1]0", 5, std::nullopt},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports each failing row, named by its code and
  // value.
  for (const auto& c : cases) EXPECT_EQ(shown(c.code, c.value), c.text) << c.code << " of " << c.value;
}

TEST(NumberFormat, DatesAndTimesShowAsTheirFormatWrites) {
  struct Case {
    std::string code;
    double value;
    std::optional<std::string> text;
    // Last and defaulted, so that only rows counting from 1904 need to write it.
    bool from_1904 = false;
  };
  // 14.5 hours of 24, as a fraction of a day.
  const double half_past_two = 0.6041666666666666;
  // The whole part of a value is the day and the fraction its time: .33690972222 of 86400 seconds
  // is 29109, or 8:05:09. 45292.99999999 is under a millisecond short of midnight, so rounding
  // must carry into the date as well. Elapsed hours do not wrap at 24, hence 1.5 days as 36, and
  // the run of 200 "h" pads to twelve digits only. The two day counts lie 1462 apart.
  const std::vector<Case> cases = {
      {"yyyy/m/d", 45292, "2024/1/1"},
      {"YYYY/M/D", 45292, "2024/1/1"},
      {"yyyy-mm-dd", 45292, "2024-01-01"},
      {"yyyy\\-mm\\-dd", 45292, "2024-01-01"},
      {"m/d/yyyy", 45292, "1/1/2024"},
      {"yyyy\"年\"m\"月\"d\"日\"", 45366, "2024年3月15日"},
      {"yyyy\\年m\\月d\\日", 45366, "2024年3月15日"},
      {"yyyy年m月d日", 45366, "2024年3月15日"},
      {"d-mmm-yy", 45292, "1-Jan-24"},
      {"mmmm d, yyyy dddd", 45292, "January 1, 2024 Monday"},
      {"yyyy-mm-dd aaaa", 45292, "2024-01-01 星期一"},
      {"yyyy-mm-dd h:mm:ss", 45292.33690972222, "2024-01-01 8:05:09"},
      {"yyyy-mm-dd h:mm:ss", 45292.99999999, "2024-01-02 0:00:00"},
      {"h:mm:ss", half_past_two, "14:30:00"},
      {"hh:mm", half_past_two, "14:30"},
      {"h:mm AM/PM", half_past_two, "2:30 PM"},
      {"上午/下午h\"时\"mm\"分\"", half_past_two, "下午2时30分"},
      {"[h]:mm:ss", 1.5, "36:00:00"},
      {"[" + std::string(200, 'h') + "]", 1.5, "000000000036"},
      {"mm:ss.0", 1.5 / 86400, "00:01.5"},
      // The 1900 reckoning counts a 29 February that never was.
      {"yyyy-mm-dd", 1, "1900-01-01"},
      {"yyyy-mm-dd", 59, "1900-02-28"},
      {"yyyy-mm-dd", 60, "1900-02-29"},
      {"yyyy-mm-dd", 61, "1900-03-01"},
      {"yyyy-mm-dd", 0, "1904-01-01", true},
      {"yyyy-mm-dd", 45292 - 1462, "2024-01-01", true},
      {"yyyy-mm-dd", -1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.code, c.value, c.from_1904), c.text) << c.code << " of " << c.value;
}

TEST(NumberFormat, BuiltInFormatsAsAChineseEditionShowsThem) {
  // Ids 0 and 163 must yield no code. Id 49 yields "@" even though Format::read turns that code
  // down in the first table: the lookup does not depend on the code being readable.
  const std::vector<std::pair<std::uint32_t, std::optional<std::string>>> cases = {
      {0, std::nullopt},        {1, "0"},        {2, "0.00"},         {3, "#,##0"},
      {4, "#,##0.00"},          {9, "0%"},       {10, "0.00%"},       {14, "yyyy/m/d"},
      {20, "h:mm"},             {21, "h:mm:ss"}, {22, "yyyy/m/d h:mm"}, {31, "yyyy\"年\"m\"月\"d\"日\""},
      {49, "@"},                {163, std::nullopt},
  };
  for (const auto& [id, code] : cases) {
    // The result is rebuilt as an optional std::string so that both sides of the comparison have
    // one type.
    const auto have = builtin_code(id);
    EXPECT_EQ(have ? std::optional<std::string>(*have) : std::nullopt, code) << id;
  }
}

}  // namespace
}  // namespace lorvix::import::number_format
