// Small text checks the storage code needs: UTF-8 validity and the quoted,
// escaped form of a value shown inside error messages.
#pragma once

#include <string>
#include <string_view>

namespace lorvix::text_check {

bool is_utf8(std::string_view bytes);
// `"…"` with \" \\ \t \r \n \0 escapes and \u{…} for other non-printing
// characters; bytes that are not UTF-8 show as \x{..}.
std::string debug_quote(std::string_view text);

}  // namespace lorvix::text_check
