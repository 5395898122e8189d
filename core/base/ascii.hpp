// ASCII-only letter case helpers for identifiers, extensions and keywords,
// where other letters must keep their case.
#pragma once

#include <string>
#include <string_view>

namespace lorvix::ascii {

// Byte and scalar tests alike: nothing outside ASCII is a letter or digit here.
constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_letter(char32_t c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(char32_t c) { return is_digit(c) || is_letter(c); }
constexpr bool is_hex_digit(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 in any letter case: names that
// some systems refuse as file names.
constexpr bool is_reserved_device_name(std::string_view name) {
  for (std::string_view reserved : {"con", "prn", "aux", "nul"}) {
    if (iequals(name, reserved)) return true;
  }
  return name.size() == 4 && (iequals(name.substr(0, 3), "com") || iequals(name.substr(0, 3), "lpt")) &&
         name[3] >= '1' && name[3] <= '9';
}

}  // namespace lorvix::ascii
