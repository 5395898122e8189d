/*
 * Estimates a question count by collecting the numbers of each style and measuring their longest
 * consecutive run. collect finds matches by pattern, refuses some by the characters next to them,
 * and converts the rest with read_digits. The styles are measured apart and the largest result
 * wins, so sub-items such as (1) (2) cannot lengthen a run of 1. 2. 3.
 */
#include "app/import/text/expected_count.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::expected_count {

namespace {

using regex::Regex;

enum class Style { Numbered, Parenthesized, Chinese };

// The patterns are static locals: the first call compiles all three, and later calls reuse them.
const Regex& pattern(Style style) {
  static const auto numbered = Regex::must(NUMBERED, "数字题号正则必须有效");
  static const auto parenthesized = Regex::must(PARENTHESIZED, "括号题号正则必须有效");
  static const auto chinese = Regex::must(CHINESE, "中文题号正则必须有效");
  switch (style) {
    case Style::Numbered: return numbered;
    case Style::Parenthesized: return parenthesized;
    case Style::Chinese: break;
  }
  return chinese;
}

// Tested on the one character alone, so that no test rereads the text after it.
bool is_letter_or_digit(std::string_view ch) {
  static const auto re = Regex::must(R"(^[\p{Alphabetic}\p{N}])", "字母数字正则必须有效");
  return re.is_match(ch);
}

bool is_numeric(std::string_view ch) {
  static const auto re = Regex::must(R"(^\p{N})", "数字字符正则必须有效");
  return re.is_match(ch);
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. For "题第" and at = 3 it
// goes from byte 2 to byte 0 and returns all of "题".
std::string_view char_before(std::string_view text, std::size_t at) {
  if (at == 0) return {};
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return text.substr(start, at - start);
}

std::string_view char_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  return text.substr(at, utf8::decode(text, at).length);
}

// \p{Nd} matches digits of every script, so other scripts are turned away here. ASCII and
// full-width digits may mix: "１2" reads as 12.
std::optional<std::uint64_t> read_digits(std::string_view digits) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < digits.size();) {
    const utf8::Decoded d = utf8::decode(digits, i);
    i += d.length;
    std::uint64_t digit = 0;
    if (d.scalar >= U'0' && d.scalar <= U'9') {
      digit = d.scalar - U'0';
    } else if (d.scalar >= U'０' && d.scalar <= U'９') {
      digit = d.scalar - U'０';
    } else {
      return std::nullopt;
    }
    // Tested before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit 5 still fits, while 6 lowers the limit to ...160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::uint64_t> collect(std::string_view text, Style style) {
  std::vector<std::uint64_t> out;
  for (const regex::Match& m : pattern(style).find_all(text)) {
    const std::string_view before = char_before(text, m.begin());
    if (!before.empty()) {
      // "题" is itself a letter, so it needs the exemption for "第1题第2题" to yield both numbers.
      // Refusing an opening bracket keeps "(1)" from also counting as the numbered "1)".
      const bool refused = style == Style::Chinese
                               ? before != "题" && is_letter_or_digit(before)
                               : is_letter_or_digit(before) ||
                                     (style == Style::Numbered && (before == "(" || before == "（"));
      if (refused) continue;
    }
    // Rejects decimals: in "3.14" the match "3." is followed by "1".
    const std::string_view after = char_at(text, m.end());
    if (!after.empty() && is_numeric(after)) continue;
    if (const auto n = read_digits(m.str(1))) out.push_back(*n);
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> collect_numbered(std::string_view text) { return collect(text, Style::Numbered); }
std::vector<std::uint64_t> collect_numbers(std::string_view text) { return collect(text, Style::Parenthesized); }
std::vector<std::uint64_t> collect_chinese(std::string_view text) { return collect(text, Style::Chinese); }

// Takes a copy because it sorts. Duplicates must go first, or 3, 4, 4, 5 would restart at the
// second 4 and give 2, not 3.
std::uint64_t longest_run(std::vector<std::uint64_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::uint64_t best = 0, run = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // The + 1 cannot wrap: after sorting and removing duplicates, a larger number follows the one
    // it is added to.
    run = i > 0 && numbers[i] == numbers[i - 1] + 1 ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best;
}

std::uint64_t expected_question_count_in_window(std::string_view text) {
  return std::max({longest_run(collect_numbered(text)), longest_run(collect_numbers(text)),
                   longest_run(collect_chinese(text))});
}

}  // namespace lorvix::import::expected_count
