// UTF-8 validity and the escaped form of values in messages.
#include "app/storage/text_check.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace lorvix::text_check {
namespace {

// Decodes one scalar at `i`; returns its length, or 0 when the bytes there are
// not well-formed UTF-8 (overlongs, surrogates and values past U+10FFFF included).
std::size_t decode(std::string_view s, std::size_t i, char32_t* out) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // ASCII fast path, which includes the NUL byte: it decodes to 0 with length 1, so a return of 0
  // still means only failure.
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // `min` is the smallest value that needs this many bytes. C0 80 gives cp 0, which is below 0x80,
  // so the check after the loop refuses it as overlong.
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  // Keeps the loop below from reading past the end when the text stops inside a character.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  // These characters are invisible or change the direction of the text around them, so a quoted
  // value would look different from what it holds.
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF)
    return false;
  return true;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode(bytes, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = decode(text, i, &cp);
    if (n == 0) {
      // Steps over one byte only, so a valid character right after a bad byte still shows: the
      // bytes 61 FF 62 become `a\x{ff}b`.
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) out.append(text.substr(i, n));
        else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace lorvix::text_check
