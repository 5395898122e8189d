// The sync content hash of a question text: SHA-256 over the text with every
// line ending normalised to LF, so CR LF and LF copies of a file hash alike.
#pragma once

#include <string>
#include <string_view>

namespace lorvix::cloud_sync::hash {

// 64 lower-case hexadecimal characters.
std::string source_hash(std::string_view text);

}  // namespace lorvix::cloud_sync::hash
