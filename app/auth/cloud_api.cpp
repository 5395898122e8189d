#include "app/auth/cloud_api.hpp"

#include <atomic>

#include "app/base/set_once.hpp"
#include "app/logging/log.hpp"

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

}  // namespace lorvix::cloud_api
