// The version triple of a client or of a published floor ("desktop/0.7.0",
// "0.7.0"): three plain decimal numbers, compared in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvix::cloud_sync::client_version {

struct Triple {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Triple&) const = default;
};

// The text trimmed of white space must start with `prefix`; the rest must be
// exactly three "."-separated pieces of ASCII digits, no leading zero but in
// "0", each at most 2^53 - 1. None otherwise. Pure.
std::optional<Triple> parse_triple(std::string_view text, std::string_view prefix);

}  // namespace lorvix::cloud_sync::client_version
