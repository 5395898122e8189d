// How many questions a window of source text announces, from runs of
// consecutive numbers in one numbering style; 0 means no estimate. Stray
// numbers in formulas, dates and cross-references rarely form such runs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace lorvix::import::expected_count {

inline constexpr std::string_view NUMBERED = R"((\p{Nd}+)[.)、．）])";  // 12. / 3、 / 4）
inline constexpr std::string_view PARENTHESIZED = R"([（(](\p{Nd}+)[）)])";  // (1) / （2）
inline constexpr std::string_view CHINESE = R"(第(\p{Nd}+)题)";  // 第3题

// The accepted numbers of each style, in text order. A match is refused when
// a letter or digit stands before it (numbered: also "(" or "（"; Chinese:
// except "题"), a numeric character follows it, or its digits are not ASCII
// or full-width digits fitting 64 bits.
std::vector<std::uint64_t> collect_numbered(std::string_view text);
std::vector<std::uint64_t> collect_numbers(std::string_view text);
std::vector<std::uint64_t> collect_chinese(std::string_view text);

// The length of the longest run of consecutive distinct numbers.
std::uint64_t longest_run(std::vector<std::uint64_t> numbers);

// The largest longest run of the three styles.
std::uint64_t expected_question_count_in_window(std::string_view text);

}  // namespace lorvix::import::expected_count
