// Every other byte maps to a hyphen; runs of hyphens collapse, so a
// multi-byte character gives one hyphen like any other separator.
#include "core/slug.hpp"

#include <algorithm>

#include "core/base/ascii.hpp"

namespace lorvix::slug {

std::string slug_ascii(std::string_view text) {
  std::string out;
  bool pending_hyphen = false;
  for (const char c : text) {
    const char mapped = ascii::to_lower(c);
    if (!((mapped >= '0' && mapped <= '9') || (mapped >= 'a' && mapped <= 'z'))) {
      pending_hyphen = true;
      continue;
    }
    if (pending_hyphen && !out.empty()) out += '-';
    pending_hyphen = false;
    out += mapped;
  }
  return out;
}

std::string base36(std::uint64_t n) {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out += kDigits[n % 36];
    n /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace lorvix::slug
