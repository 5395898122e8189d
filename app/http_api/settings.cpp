#include "app/http_api/settings.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include "app/base/os/file.hpp"
#include "app/storage/app_config.hpp"

namespace lorvix::http_api::settings {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const RestApiSettings& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["enabled_at"] = s.enabled_at ? nlohmann::ordered_json(*s.enabled_at) : nullptr;
  j["bind"] = s.bind;
  j["port"] = s.port ? nlohmann::ordered_json(*s.port) : nullptr;
  return j;
}

void to_json(nlohmann::ordered_json& j, const RestApiSettings& settings) { j = to_json(settings); }

Result<void> read_value(const json_strict::Value& v, RestApiSettings& out) {
  json_strict::ObjectReader r(v, "struct RestApiSettings");
  r.required("enabled", out.enabled);
  r.optional("enabled_at", out.enabled_at);
  r.optional("bind", out.bind);
  r.optional("port", out.port);
  return r.finish();
}

Result<std::string> RestApiSettings::render(const RestApiSettings& settings) {
  try {
    return to_json(settings).dump(2);
  } catch (const std::exception& e) {
    return fail(std::string("序列化设置失败：") + e.what());
  }
}

Result<RestApiSettings> RestApiSettings::parse(std::string_view text) {
  auto read = json_strict::read<RestApiSettings>(text);
  if (!read) return fail("解析 rest-api-settings.json 失败：" + read.error());
  return std::move(*read);
}

Result<RestApiSettings> RestApiSettings::load() {
  const fs::path file = TRY(app_config::file(kFileName));
  auto text = os::read_text(file);
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) return RestApiSettings{};
    return fail("读取 rest-api-settings.json 失败：" + text.error().message);
  }
  return parse(*text);
}

Result<void> RestApiSettings::save(const RestApiSettings& settings) {
  const fs::path file = TRY(app_config::file(kFileName));
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("创建 app config 目录失败：" + os::IoError::from_code(ec).message);
  const std::string bytes = TRY(render(settings));
  if (auto w = os::atomic_write(file, bytes); !w) return fail("原子写设置失败：" + w.error().message);
  return {};
}

Result<RestApiSettings> RestApiSettings::set_bind(std::string_view bind,
                                                  const std::optional<std::string>& confirm_word) {
  TRY(mcp::consent::confirm_exposure(bind, confirm_word));
  RestApiSettings s = TRY(load());
  s.bind = std::string(bind);
  TRY(save(s));
  return s;
}

Result<RestApiSettings> RestApiSettings::set_port(std::uint16_t port) {
  RestApiSettings s = TRY(load());
  s.port = port;
  TRY(save(s));
  return s;
}

}  // namespace lorvix::http_api::settings
