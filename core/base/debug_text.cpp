// Printability follows the Unicode general category: controls, format
// characters, surrogates, private use, unassigned code points and separators
// other than the ASCII space are escaped.
#include "core/base/debug_text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/base/utf8.hpp"

namespace lorvix::debug_text {

bool is_printable(char32_t c) {
  // The space has category ZS like the separators refused below, so it must be let through first.
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Appends to what `out` already holds. Each turn decodes one scalar and moves on by the bytes it
// took.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Decoded d = utf8::decode(text, i);
    switch (d.scalar) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_printable(d.scalar)) {
          utf8::append(out, d.scalar);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.scalar));
        }
    }
    i += d.length;
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  // Enough for the text and its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace lorvix::debug_text
