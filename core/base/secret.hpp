// Comparing secrets (invoke keys, bearer and media tokens) in a time that
// depends only on their length, so that timing a refusal tells nothing of
// how much of a guess was right.
#pragma once

#include <cstddef>
#include <string_view>

namespace lorvix::secret {

inline bool equal(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace lorvix::secret
