// The token of an "Authorization" header value: the value must be tabs and
// visible ASCII only and begin with exactly "Bearer " (case-sensitive); the
// rest, unchanged and possibly empty, is the token.
#pragma once

#include <optional>
#include <string_view>

namespace lorvix::net {

inline std::optional<std::string_view> bearer_token(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  if (!header->starts_with(kScheme)) return std::nullopt;
  return header->substr(kScheme.size());
}

}  // namespace lorvix::net
