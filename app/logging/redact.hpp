// Redaction of log field texts, decided by the field name alone: identifying
// values become a short digest, absolute paths their last component, secrets
// "[REDACTED]".
#pragma once

#include <string>
#include <string_view>

namespace lorvix::logging::redact {

std::string redact_field_value(std::string_view name, std::string_view value);

}  // namespace lorvix::logging::redact
