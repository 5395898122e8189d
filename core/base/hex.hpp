// Bytes as lower-case hexadecimal text, two digits a byte.
#pragma once

#include <span>
#include <string>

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
