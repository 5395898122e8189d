// What the build fixes about the analytics and deletion services: the texts
// come from CMake cache variables that are empty (off) unless a release build
// sets them; tests build the record themselves.
#pragma once

#include <optional>
#include <string>

namespace lorvix::telemetry {

struct BuildSettings {
  std::string analytics_key;
  std::string analytics_base;
  std::string delete_api_base;  // LORVIX_TELEMETRY_DELETE_API_BASE
  std::string delete_token;     // LORVIX_TELEMETRY_DELETE_TOKEN

  // The values compiled into this build.
  static BuildSettings from_build();
};

// The usage-analytics endpoint: the project key and an https origin without a
// trailing "/".
struct TelemetryConfig {
  std::string key;
  std::string base;

  // Trimmed key and base (trailing "/" removed); none unless the key is set
  // and the base is an https URL with a host and without user or password.
  static std::optional<TelemetryConfig> from_values(std::string_view key, std::string_view base);
  static std::optional<TelemetryConfig> from_build_env();
};

}  // namespace lorvix::telemetry
