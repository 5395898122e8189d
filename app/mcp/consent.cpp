/*
 * Turns the settings into JSON text and back, and moves that text between memory and the settings
 * file. Loading reads the text and parses it strictly; saving renders the whole object and hands
 * it over with the owner-only mode. Both directions use the same six keys, so a key added to one
 * must be added to the other. Errors of parsing and rendering become coded errors with a message
 * for the interface. Nothing is cached here, so each load reflects the file.
 */
#include "app/mcp/consent.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "app/base/os/file.hpp"
#include "app/base/os/random.hpp"
#include "app/storage/app_config.hpp"

namespace lorvix::mcp::consent {

namespace fs = std::filesystem;

namespace {
constexpr mode_t kOwnerOnly = 0600;
constexpr std::size_t kTokenBytes = 32;
}  // namespace

std::string default_http_bind() { return "127.0.0.1"; }
std::string default_transport() { return "stdio"; }

// An absent word compares unequal to the confirm word, so it is refused like a wrong one.
Result<void, CodedError> confirm_exposure(std::string_view bind, const std::optional<std::string>& confirm_word) {
  if (bind == default_http_bind() || confirm_word == kConfirmWord) return {};
  return fail(CodedError::plain(std::string("公网/局域网暴露需输入确认词「") + std::string(kConfirmWord) + "」"));
}

nlohmann::ordered_json to_json(const McpSettings& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  // An unset value is written as null instead of being left out, which keeps all six keys in the
  // file.
  j["enabled_at"] = s.enabled_at ? nlohmann::ordered_json(*s.enabled_at) : nullptr;
  j["transport"] = s.transport;
  j["http_token"] = s.http_token ? nlohmann::ordered_json(*s.http_token) : nullptr;
  j["http_bind"] = s.http_bind;
  j["http_port"] = s.http_port ? nlohmann::ordered_json(*s.http_port) : nullptr;
  return j;
}

void to_json(nlohmann::ordered_json& j, const McpSettings& settings) { j = to_json(settings); }

// Only `enabled` must be present. An absent optional key leaves the default already in `out`, so
// {"enabled": true} still gives the transport "stdio".
json_strict::ReadResult<> read_value(const json_strict::Value& v, McpSettings& out) {
  json_strict::ObjectReader r(v, "struct McpSettings");
  r.required("enabled", out.enabled);
  r.optional("enabled_at", out.enabled_at);
  r.optional("transport", out.transport);
  r.optional("http_token", out.http_token);
  r.optional("http_bind", out.http_bind);
  r.optional("http_port", out.http_port);
  return r.finish();
}

Result<std::string, CodedError> McpSettings::render(const McpSettings& settings) {
  // Dumping throws when a string is not valid UTF-8; the exception is turned into an error here.
  try {
    return to_json(settings).dump(2);
  } catch (const std::exception& e) {
    return fail(CodedError::plain(std::string("序列化设置失败：") + e.what()));
  }
}

Result<McpSettings, CodedError> McpSettings::parse(std::string_view text) {
  auto read = json_strict::read<McpSettings>(text);
  if (!read) return fail(CodedError::plain("解析 mcp-settings.json 失败：" + read.error().text()));
  return std::move(*read);
}

Result<McpSettings, CodedError> McpSettings::load() {
  const auto text = TRY(as_coded(app_config::read_settings(kFileName)));
  if (!text) return McpSettings{};
  return parse(*text);
}

Result<void, CodedError> McpSettings::save(const McpSettings& settings) {
  return as_coded(app_config::write_settings(kFileName, TRY(render(settings)), kOwnerOnly));
}

Result<std::string, CodedError> McpSettings::generate_http_token() {
  auto token = os::random_hex(kTokenBytes);
  if (!token) return fail(CodedError::plain(std::move(token).error().message));
  return std::move(*token);
}

}  // namespace lorvix::mcp::consent
