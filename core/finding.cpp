// Severity names and the constructor used by most rules.
#include "core/finding.hpp"

namespace lorvix {

// Gives severities their fixed names, with "error" for a value outside the enum, and builds error
// findings that copy the message but only view the code, whose text must outlive them.
std::string_view severity_name(FindingSeverity severity) {
  switch (severity) {
    case FindingSeverity::Error: return "error";
    case FindingSeverity::Warning: return "warning";
    case FindingSeverity::Info: return "info";
  }
  return "error";
}

Finding Finding::error(std::string_view code, std::uint32_t line, std::string_view message) {
  return Finding{.message = std::string(message), .code = code, .line = line, .kind = std::nullopt,
                 .severity = FindingSeverity::Error};
}

}  // namespace lorvix
