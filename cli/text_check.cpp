// UTF-8 well-formedness and white-space checks for outside texts.
#include "cli/text_check.hpp"

#include <cstdint>
#include <optional>

namespace lorvix::text_check {
namespace {

// Decodes one code point at `i` and advances past it; nothing when malformed.
std::optional<char32_t> next(std::string_view s, std::size_t& i) {
  // Plain char may be signed, so bytes are compared as unsigned values.
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = b(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // Reached by a stray continuation byte (0x80 to 0xBF) and by 0xF8 and above.
    return std::nullopt;
  }
  // The caller keeps i below the size, so the subtraction cannot wrap.
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    // E4 B8 AD starts as 0x4, becomes 0x138, then 0x4E2D.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  // The loop has no step of its own because next moves i on success and a failure returns at once.
  for (std::size_t i = 0; i < bytes.size();) {
    if (!next(bytes, i)) return false;
  }
  return true;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = next(text, i);
    // Malformed bytes count as not blank.
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

}  // namespace lorvix::text_check
