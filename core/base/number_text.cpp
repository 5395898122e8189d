// Floats are read by our own grammar check and then converted by the C
// library in the "C" locale, which rounds correctly and saturates to infinity.
#include "core/base/number_text.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "core/base/ascii.hpp"

namespace lorvix::number_text {

namespace {

// Converts whole texts to integers and doubles, and doubles back to their shortest text. A reader
// returns nullopt unless the entire text fits its grammar, so there is no partial result.
// parse_i64 takes off the sign and leaves digits and overflow to parse_u64, while parse_float
// walks the grammar before handing over to the C library. format_debug reuses format_plain for
// middling magnitudes.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Made once on first use and kept for the life of the process. A process locale with a decimal
// comma would otherwise make strtod stop at the point in "0.5".
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v at 1844674407370955161 a next digit 5
    // passes, giving 2^64-1, and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // parse_u64 accepts a plus of its own, so without this check "-+1" and "++1" would pass.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto magnitude = parse_u64(text);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
    return *magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // The whole remainder must match; "infin" falls through and fails below for having no digits.
  if (ascii::iequals(rest, "inf") || ascii::iequals(rest, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ascii::iequals(rest, "nan")) return negative ? -std::nan("") : std::nan("");
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++int_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++exp_digits;
    // "1e+" is refused here; strtod would read the 1 and ignore the rest.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  const std::string owned(text);  // strtod needs a terminator
  // Takes the full text, sign included. The end pointer is not needed because the grammar has
  // covered every character.
  return strtod_l(owned.c_str(), nullptr, c_locale());
}

std::string format_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Room for the extremes in fixed form: 1e308 has 309 digits and 5e-324 has 324 decimals.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

double widen_shortest(float value) {
  if (!std::isfinite(value)) return value;
  char buf[64];
  // The float overload picks the fewest digits that identify a float; a double argument would
  // bring out the digits of the widened value.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  double out = value;
  std::from_chars(buf, r.ptr, out);
  return out;
}

std::string format_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double magnitude = std::fabs(value);
  // Zero is named separately because it lies below the lower bound.
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    std::string s = format_plain(value);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string out(sci.substr(0, e));
  // to_chars writes a sign and at least two exponent digits, so "1e+16" is cut to "1e16" and
  // "1.5e-05" to "1.5e-5".
  std::string_view exponent = sci.substr(e + 1);
  bool exp_negative = false;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    exp_negative = exponent.front() == '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += 'e';
  if (exp_negative) out += '-';
  out += exponent;
  return out;
}

}  // namespace lorvix::number_text
