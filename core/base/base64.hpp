// Standard base64 (RFC 4648 section 4, "+" and "/", with padding) for binary
// data inside JSON texts. Reading is strict: only the canonical form is
// accepted — "=" padding exactly where it belongs, zero bits after the data,
// and no white space, line breaks or prefixes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::base64 {

std::string encode(std::string_view bytes);

// The decoded bytes, or a short English description of the first fault.
Result<std::string> decode_strict(std::string_view text);

// The same without the description.
std::optional<std::string> decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding (RFC 4648 section 5), as
// JSON Web Tokens and PKCE write it. Reading is as strict: no "=", no symbol
// of the standard alphabet, zero bits after the data.
std::string encode_url(std::string_view bytes);
Result<std::string> decode_url_strict(std::string_view text);

}  // namespace lorvix::base64
