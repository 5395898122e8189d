// The installation's MCP consent and HTTP settings, `mcp-settings.json` in
// the application configuration directory. The file carries the HTTP bearer
// token, so it is only ever written readable by its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::mcp::consent {

inline constexpr std::string_view kFileName = "mcp-settings.json";

// "127.0.0.1": also the default bind of the REST API settings.
std::string default_http_bind();
// "stdio".
std::string default_transport();

// The word a bind other than "127.0.0.1" must be confirmed with (MCP and REST alike).
inline constexpr std::string_view kConfirmWord = "fskqo";
// Refuses exposing a server beyond the loopback address without the word:
// "公网/局域网暴露需输入确认词「fskqo」". The bind is compared as text only.
Result<void, CodedError> confirm_exposure(std::string_view bind, const std::optional<std::string>& confirm_word);

struct McpSettings {
  bool enabled = false;
  std::optional<std::string> enabled_at;  // RFC 3339 UTC, set the first time consent is given
  std::string transport = default_transport();
  std::optional<std::string> http_token;  // 64 lower-case hex digits
  std::string http_bind = default_http_bind();
  std::optional<std::uint16_t> http_port;

  bool operator==(const McpSettings&) const = default;

  // A missing file gives the defaults (nothing is created); a file that
  // cannot be read or parsed is an error and stays as it is.
  static Result<McpSettings, CodedError> load();
  // Replaces the whole file (mode 0600).
  static Result<void, CodedError> save(const McpSettings& settings);
  // 32 bytes of the system random source as hex; never a weaker source.
  static Result<std::string, CodedError> generate_http_token();

  // The file's text: pretty JSON, all six keys in order, no final line break.
  static Result<std::string, CodedError> render(const McpSettings& settings);
  static Result<McpSettings, CodedError> parse(std::string_view text);
};

// The six keys in file order (the interface gets the same object).
nlohmann::ordered_json to_json(const McpSettings& settings);
void to_json(nlohmann::ordered_json& j, const McpSettings& settings);
json_strict::ReadResult<> read_value(const json_strict::Value& v, McpSettings& out);

}  // namespace lorvix::mcp::consent
