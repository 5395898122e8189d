// Checks the tool applies to texts from the outside world (arguments and
// environment variables) before it uses them.
#pragma once

#include <string_view>

namespace lorvix::text_check {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

// True when the text is empty or made only of Unicode White_Space characters.
// The text must be valid UTF-8.
bool is_blank(std::string_view text);

}  // namespace lorvix::text_check
