#include "app/auth/cloud_api.hpp"

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "app/base/set_once.hpp"
#include "app/logging/log.hpp"
#include "core/base/url.hpp"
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

namespace {

std::optional<std::string_view> read_override() {
  const char* value = std::getenv(kOverrideVariable);
  if (!value || !utf8::is_valid(value) || utf8::trim(value).empty()) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::string api_base() {
  if (auto override = read_override()) return resolve_base(override, {});
  return resolve_base(std::nullopt, app_version());
}

Environment environment() {
  auto override = read_override();
  const std::string version = override ? std::string() : app_version();
  Environment out;
  if (override) out.environment = "override";
  else out.environment = resolve_base(std::nullopt, version) == kStagingOrigin ? "staging" : "production";
  const std::string base = resolve_base(override, version);
  auto parsed = url::parse(base);
  if (!parsed || !parsed->host || parsed->host->empty()) {
    out.base_host = base;
  } else {
    out.base_host = *parsed->host;
    if (parsed->port && parsed->port != default_port(parsed->scheme)) out.base_host += fmt::format(":{}", *parsed->port);
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const Environment& e) {
  j = nlohmann::ordered_json::object();
  j["environment"] = e.environment;
  j["base_host"] = e.base_host;
}

}  // namespace lorvix::cloud_api
