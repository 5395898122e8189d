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
// The same answer as `!first_invalid`, without looking for where.
bool is_valid(std::string_view bytes);

// The same check of text that arrives in pieces (a body read off the
// network), each piece checked as it comes; a sequence may be cut between
// two pieces.
class PieceCheck {
 public:
  void feed(std::string_view piece);
  // Whether all that was fed is well formed and ends with a whole sequence.
  bool valid() const { return !bad_ && held_size_ == 0; }

 private:
  char held_[4] = {};  // the start of a sequence cut at the end of the last piece
  std::size_t held_size_ = 0;
  bool bad_ = false;
};

namespace detail {
// The byte-at-a-time check from `from`, a sequence start; `first_invalid`
// agrees with it on every input.
std::optional<std::size_t> first_invalid_scalar(std::string_view bytes, std::size_t from = 0);
}  // namespace detail

// Decodes the sequence at `pos` of well-formed text; an ill-formed sequence
// decodes as U+FFFD with the length of its maximal invalid prefix (at least 1).
// Inline: every character walk of the text helpers runs through it.
inline Decoded decode(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) -> int {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : -1;
  };
  const int b0 = at(0);
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1};
  std::size_t need = 0;
  int lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const int b = at(i);
    const int l = i == 1 ? lo : 0x80;
    const int h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, i};
    cp = (cp << 6) | static_cast<char32_t>(b & 0x3F);
  }
  return {cp, need + 1};
}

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
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Simple (one scalar to one scalar) Unicode lower case of every scalar.
std::string to_lower(std::string_view text);

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace lorvix::utf8
