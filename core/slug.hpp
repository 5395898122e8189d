// Readable parts of library and exam identifiers: an ASCII slug of a name and
// a base-36 suffix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lorvix::slug {

// Lower-case ASCII letters and digits joined by single hyphens; empty when
// the text has no ASCII letter or digit.
std::string slug_ascii(std::string_view text);

// Base-36 digits (0-9, a-z), most significant first; 0 gives "0".
std::string base36(std::uint64_t n);

}  // namespace lorvix::slug
