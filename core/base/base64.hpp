// Standard base64 (RFC 4648, with padding) for binary data inside JSON texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvix::base64 {

std::string encode(std::string_view bytes);

// None when the text is not padded base64 of the standard alphabet.
std::optional<std::string> decode(std::string_view text);

}  // namespace lorvix::base64
