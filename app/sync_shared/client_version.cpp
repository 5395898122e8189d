/*
 * Reads a version such as "desktop/0.7.0" strictly: parse_triple strips the prefix and splits at
 * the dots, and piece checks and converts each number.
 */
#include "app/sync_shared/client_version.hpp"

#include <array>

#include "core/base/utf8.hpp"

namespace lorvix::cloud_sync::client_version {
namespace {

// Numbers a JSON peer reads back exactly.
constexpr std::uint64_t kMaxPiece = (std::uint64_t{1} << 53) - 1;

std::optional<std::uint64_t> piece(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Cannot overflow: v is at most 2^53 - 1 here, and ten times that plus 9 fits easily in 64
    // bits.
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > kMaxPiece) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<Triple> parse_triple(std::string_view text, std::string_view prefix) {
  std::string_view rest = utf8::trim(text);
  if (!rest.starts_with(prefix)) return std::nullopt;
  rest.remove_prefix(prefix.size());
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto v = piece(rest.substr(0, dot));
    if (!v) return std::nullopt;
    parts[i] = *v;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return Triple{parts[0], parts[1], parts[2]};
}

}  // namespace lorvix::cloud_sync::client_version
