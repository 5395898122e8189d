// The REST API's settings, `rest-api-settings.json` in the application
// configuration directory: the consent switch with the time it was first
// given, the bind address and the port. Changes are whole load-modify-save
// cycles; a file that cannot be parsed is left as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/mcp/consent.hpp"
#include "core/base/json_strict.hpp"
#include "app/http_api/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::http_api::settings {

inline constexpr std::string_view kFileName = "rest-api-settings.json";

struct RestApiSettings {
  bool enabled = false;
  std::optional<std::string> enabled_at;  // RFC 3339 UTC, the first time consent was given
  std::string bind = mcp::consent::default_http_bind();
  std::optional<std::uint16_t> port;  // none: the system chooses at the next start

  bool operator==(const RestApiSettings&) const = default;

  // A missing file gives the defaults; "enabled" must be present.
  static ApiResult<RestApiSettings> load();
  static ApiResult<> save(const RestApiSettings& settings);
  // A bind other than "127.0.0.1" needs the confirm word; nothing is
  // written when it is missing or wrong.
  static ApiResult<RestApiSettings> set_bind(std::string_view bind, const std::optional<std::string>& confirm_word);
  static ApiResult<RestApiSettings> set_port(std::uint16_t port);

  // Pretty JSON, the four keys in order, no final line break.
  static ApiResult<std::string> render(const RestApiSettings& settings);
  static ApiResult<RestApiSettings> parse(std::string_view text);
};

nlohmann::ordered_json to_json(const RestApiSettings& settings);
void to_json(nlohmann::ordered_json& j, const RestApiSettings& settings);
json_strict::ReadResult<> read_value(const json_strict::Value& v, RestApiSettings& out);

}  // namespace lorvix::http_api::settings
