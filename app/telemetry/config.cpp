/*
 * Turns the build's raw texts into a checked analytics endpoint, or into none when the key or the
 * base can't be used.
 */
#include "app/telemetry/config.hpp"

#include "core/base/url.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::telemetry {

std::optional<TelemetryConfig> TelemetryConfig::from_values(std::string_view key, std::string_view base) {
  std::string k(utf8::trim(key));
  std::string b(utf8::trim(base));
  while (b.ends_with('/')) b.pop_back();
  // Trimming comes first, so a key made of spaces counts as empty and gives no configuration.
  if (k.empty()) return std::nullopt;
  auto url = url::parse(b);
  if (!url || url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty())
    return std::nullopt;
  return TelemetryConfig{.key = std::move(k), .base = std::move(b)};
}

std::optional<TelemetryConfig> TelemetryConfig::from_build_env() {
  BuildSettings s = BuildSettings::from_build();
  return from_values(s.analytics_key, s.analytics_base);
}

}  // namespace lorvix::telemetry
