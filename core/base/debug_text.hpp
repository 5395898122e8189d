// Debug texts of strings as they appear inside messages: double-quoted, with
// quotes, backslashes, control and non-printable characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace lorvix::debug_text {

// `"…"` with \" \\ \n \r \t \0, other control and non-printable characters
// as \u{hex}; printable text such as Chinese is copied unchanged.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// True for characters written unchanged in a debug text (besides quote and
// backslash, which get a backslash).
bool is_printable(char32_t scalar);

}  // namespace lorvix::debug_text
