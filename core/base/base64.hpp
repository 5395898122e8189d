// Base64 of the standard alphabet ("+" and "/") read strictly: only the
// canonical form is accepted — "=" padding exactly where it belongs, zero
// bits after the data, and no white space, line breaks or prefixes.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::base64 {

// The decoded bytes, or a short English description of the first fault.
Result<std::string> decode_strict(std::string_view text);

}  // namespace lorvix::base64
