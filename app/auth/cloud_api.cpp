#include "app/auth/cloud_api.hpp"

#include <cstdlib>

#include "app/base/version.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cloud_api {

std::string resolve_base(std::optional<std::string_view> override, std::string_view version) {
  if (override) {
    std::string_view trimmed = utf8::trim(*override);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string_view release = version.substr(0, version.find('+'));
  return std::string(release.find('-') != std::string_view::npos ? kStagingOrigin : kProductionOrigin);
}

std::string api_base() {
  std::optional<std::string_view> override;
  if (const char* value = std::getenv(kOverrideVariable); value && utf8::is_valid(value)) override = value;
  return resolve_base(override, app::version());
}

}  // namespace lorvix::cloud_api
