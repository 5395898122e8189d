// SHA-256 digests, raw or as lower-case hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace lorvix::sha256 {

// The 32 bytes of the digest.
std::string raw(std::string_view bytes);
// 64 lower-case hexadecimal characters.
std::string hex(std::string_view bytes);
// The digest of a text with every CR LF and every lone CR read as LF, so that
// copies of a file that differ only in line endings hash alike.
std::string hex_lf(std::string_view text);

}  // namespace lorvix::sha256
