/*
 * Turns the REST API settings into JSON text and back, and keeps them through app_config. Each
 * setter loads the stored settings, changes one field and saves the whole object, so the other
 * fields keep their stored values. Failures of reading, parsing, rendering or writing all come
 * back as Error::io.
 */
#include "app/http_api/settings.hpp"

#include <exception>
#include "app/storage/app_config.hpp"

namespace lorvix::http_api::settings {

nlohmann::ordered_json to_json(const RestApiSettings& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  // An unset optional is written as null, so the key is present either way; the explicit
  // ordered_json gives both branches one type.
  j["enabled_at"] = s.enabled_at ? nlohmann::ordered_json(*s.enabled_at) : nullptr;
  j["bind"] = s.bind;
  j["port"] = s.port ? nlohmann::ordered_json(*s.port) : nullptr;
  return j;
}

void to_json(nlohmann::ordered_json& j, const RestApiSettings& settings) { j = to_json(settings); }

json_strict::ReadResult<> read_value(const json_strict::Value& v, RestApiSettings& out) {
  json_strict::ObjectReader r(v, "struct RestApiSettings");
  // Only this key must be present.
  r.required("enabled", out.enabled);
  r.optional("enabled_at", out.enabled_at);
  r.optional("bind", out.bind);
  r.optional("port", out.port);
  return r.finish();
}

ApiResult<std::string> RestApiSettings::render(const RestApiSettings& settings) {
  try {
    // dump throws when a string, such as bind, is not valid UTF-8; the catch turns that into an
    // error result.
    return to_json(settings).dump(2);
  } catch (const std::exception& e) {
    return fail(Error::io(std::string("序列化设置失败：") + e.what()));
  }
}

ApiResult<RestApiSettings> RestApiSettings::parse(std::string_view text) {
  auto read = json_strict::read<RestApiSettings>(text);
  if (!read) return fail(Error::io("解析 rest-api-settings.json 失败：" + read.error().text()));
  return std::move(*read);
}

ApiResult<RestApiSettings> RestApiSettings::load() {
  auto text = app_config::read_settings(kFileName);
  if (!text) return fail(Error::io(text.error().text()));
  // Nothing stored yet gives the defaults, while text that does not parse is an error.
  if (!*text) return RestApiSettings{};
  return parse(**text);
}

ApiResult<> RestApiSettings::save(const RestApiSettings& settings) {
  // TRY returns before write_settings is called, so a failed render writes nothing.
  if (auto written = app_config::write_settings(kFileName, TRY(render(settings))); !written)
    return fail(Error::io(written.error().text()));
  return {};
}

ApiResult<RestApiSettings> RestApiSettings::set_bind(std::string_view bind,
                                                     const std::optional<std::string>& confirm_word) {
  // Checked before loading, so a refused address leaves the stored settings as they were.
  if (auto confirmed = mcp::consent::confirm_exposure(bind, confirm_word); !confirmed)
    return fail(Error::io(confirmed.error().text()));
  RestApiSettings s = TRY(load());
  s.bind = std::string(bind);
  TRY(save(s));
  return s;
}

ApiResult<RestApiSettings> RestApiSettings::set_port(std::uint16_t port) {
  RestApiSettings s = TRY(load());
  s.port = port;
  TRY(save(s));
  return s;
}

}  // namespace lorvix::http_api::settings
