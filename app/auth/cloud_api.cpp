#include "app/auth/cloud_api.hpp"

#include <atomic>
#include <cstdlib>

#include "app/base/set_once.hpp"
#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::cloud_api {

namespace {

SetOnce<std::string>& recorded() {
  static SetOnce<std::string> v;
  return v;
}

}  // namespace

void set_app_version(std::string version) { recorded().set(std::move(version)); }

std::string app_version() {
  if (const std::string* v = recorded().get()) return *v;
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true))
    log::warn("lorvix_local_lib::cloud_api", "[cloud_api] 应用版本未注入（启动钩子可能尚未运行），使用稳定生产环境 API 地址");
  return {};
}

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
  if (override && !utf8::trim(*override).empty()) return resolve_base(override, {});
  return resolve_base(std::nullopt, app_version());
}

}  // namespace lorvix::cloud_api
