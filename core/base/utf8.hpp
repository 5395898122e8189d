// UTF-8 helpers shared by every text format: validation, lossy repair,
// counting and cutting by Unicode scalar values, and White_Space trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lorvix::utf8 {

// One decoded scalar and the number of bytes it took.
struct Decoded {
  char32_t scalar;
  std::size_t length;
};

// Byte offset of the first byte that does not start a well-formed sequence;
// none when the whole text is valid UTF-8.
std::optional<std::size_t> first_invalid(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return !first_invalid(bytes); }

// Decodes the sequence at `pos` of well-formed text; an ill-formed sequence
// decodes as U+FFFD with the length of its maximal invalid prefix (at least 1).
Decoded decode(std::string_view text, std::size_t pos);

// Replaces every maximal ill-formed subsequence by one U+FFFD.
std::string to_valid_lossy(std::string_view bytes);

void append(std::string& out, char32_t scalar);
std::string encode(char32_t scalar);

// Counts scalars; on ill-formed input each replacement counts as one.
std::size_t count_scalars(std::string_view text);

// The longest prefix holding at most `max_scalars` scalars; never splits one.
std::string_view cut_scalars(std::string_view text, std::size_t max_scalars);

// Byte offset of scalar number `index` (the text length when past the end).
std::size_t offset_of_scalar(std::string_view text, std::size_t index);

// Whether any scalar is a control character (category Cc: U+0000 to U+001F,
// U+007F to U+009F); ill-formed bytes decode as U+FFFD and are not.
bool has_control(std::string_view text);

// Unicode White_Space (U+200B and U+FEFF are not white space).
bool is_white_space(char32_t scalar);

// Simple (one scalar to one scalar) Unicode lower case of every scalar.
std::string to_lower(std::string_view text);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace lorvix::utf8
