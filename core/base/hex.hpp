// Bytes as lower-case hexadecimal text, two digits a byte.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace lorvix::hex {

inline std::string lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace lorvix::hex

namespace lorvix {

// The name the token and digest code uses for the same encoder.
inline std::string to_hex_lower(std::span<const unsigned char> bytes) { return hex::lower(bytes); }
inline std::string to_hex_lower(std::string_view bytes) {
  return hex::lower({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

}  // namespace lorvix
