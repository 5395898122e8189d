// The sync content hash of a question text: SHA-256 over the text with every
// line ending normalised to LF, so CR LF and LF copies of a file hash alike.
#pragma once

#include <string>
#include <string_view>

#include "core/base/sha256.hpp"

namespace lorvix::cloud_sync::hash {

// 64 lower-case hexadecimal characters.
inline std::string source_hash(std::string_view text) { return sha256::hex_lf(text); }

}  // namespace lorvix::cloud_sync::hash
