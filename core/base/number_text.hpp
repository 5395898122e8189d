// Number texts: strict integer and float readers and the float writers used in
// metadata values, lint messages and debug texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvix::number_text {

// Optional "+" or "-", then one or more ASCII digits; none on overflow or any
// other character.
std::optional<std::int64_t> parse_i64(std::string_view text);

// Optional "+", then one or more ASCII digits; none above 2^64-1.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Optional sign, then "inf", "infinity" or "nan" in any letter case, or digits
// with an optional "." and fraction (a digit on at least one side) and an
// optional exponent. Rounds to nearest; overflow gives an infinity.
std::optional<double> parse_float(std::string_view text);

// Shortest text that reads back to the same value, never with an exponent;
// integral values without a fraction part; "NaN", "inf", "-inf".
std::string format_plain(double value);

// The double whose shortest text is the float's shortest text (0.7f gives
// 0.7, not 0.699999988079071), so that a JSON writer prints a 32-bit value
// as the user wrote it. Non-finite values pass through unchanged.
double widen_shortest(float value);

// Debug form: always a fraction part ("2.0"), exponent form when the magnitude
// is at least 1e16 or non-zero below 1e-4 ("1e16", "1.5e-5"); "NaN", "inf".
std::string format_debug(double value);

}  // namespace lorvix::number_text
