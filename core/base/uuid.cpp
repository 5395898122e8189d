/*
 * Formats sixteen caller-supplied bytes as UUID text, drawing no randomness itself.
 */
#include "core/base/uuid.hpp"

#include <fmt/format.h>

namespace lorvix::uuid {

std::string v4_text(std::array<unsigned char, 16> b) {
  // The mask keeps the low four bits: 0xFF becomes 0x4F, 0x00 becomes 0x40.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace lorvix::uuid
