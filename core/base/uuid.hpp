// The text form of a version-4 UUID: 16 random bytes with the version and
// variant bits set, lower-case hexadecimal in the hyphenated 8-4-4-4-12 form.
#pragma once

#include <array>
#include <string>

namespace lorvix::uuid {

std::string v4_text(std::array<unsigned char, 16> random);

}  // namespace lorvix::uuid
