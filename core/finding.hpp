// The diagnostic record shared by the metadata reader and the lint: a coded,
// user-facing message tied to a line (0 = the whole file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvix {

enum class FindingSeverity { Error, Warning, Info };

// "error", "warning", "info".
std::string_view severity_name(FindingSeverity severity);

struct Finding {
  std::string message;
  std::string_view code;                 // a static rule code such as "V-META"
  std::uint32_t line = 0;                // 1-based; 0 means the whole text
  std::optional<std::string_view> kind;  // static tag refining the code
  FindingSeverity severity = FindingSeverity::Error;

  static Finding error(std::string_view code, std::uint32_t line, std::string_view message);

  bool operator==(const Finding&) const = default;
};

// Other areas name these records as part of the question model.
namespace model {
using ::lorvix::Finding;
using ::lorvix::FindingSeverity;
}  // namespace model

}  // namespace lorvix
