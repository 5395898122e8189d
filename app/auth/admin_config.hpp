// The desktop configuration the maker's web service publishes: the question
// types and preset subjects the interface offers, the sync protocol version
// and the lowest client version cloud sync still takes. Fetched without
// credentials on every call and handed on unchanged; a client below the
// floor is only logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::admin_config {

struct AdminConfigQuestionType {
  std::string name;
  std::optional<std::int64_t> level;
  std::optional<std::int64_t> sort_order;
};
struct AdminConfigPresetSubject {
  std::string title;
  std::optional<std::string> category;
};
struct AdminConfig {
  std::vector<AdminConfigQuestionType> question_types;
  std::vector<AdminConfigPresetSubject> preset_subjects;
  std::optional<std::uint32_t> sync_protocol_version;
  std::optional<std::string> min_supported_version;
};
// The response body: {"data": AdminConfig}, data absent for the default.
struct Envelope {
  AdminConfig data;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, AdminConfigQuestionType& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, AdminConfigPresetSubject& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, AdminConfig& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, Envelope& out);

// Every key written, absent values as null.
nlohmann::ordered_json to_json_value(const AdminConfig& config);
void to_json(nlohmann::ordered_json& j, const AdminConfig& config);

// LORVIX_WEB_BASE (as set, when UTF-8) or the maker's web origin, trailing
// "/" removed, then "/api/desktop-config".
std::string config_url();

// Why the configuration did not come, with its words ("拉取桌面端配置失败：…",
// "解析桌面端配置失败：…"): the request ran out of time, found no network
// (no connection, no name, a refused address), was answered with an error
// status, or its body does not read.
struct FetchError {
  enum class Kind : std::uint8_t { Timeout, Network, Status, Body };
  Kind kind = Kind::Network;
  std::string text;
};
// A time-out E-CMD-ADMIN-CONFIG-TIMEOUT and no network
// E-CMD-ADMIN-CONFIG-NETWORK, each with its words; an error status and a
// body that does not read E-CMD-IO.
AppError to_app_error(FetchError e);

// One GET (5 s, error statuses as failures). Blocking.
Result<AdminConfig, FetchError> fetch_admin_config();

void register_admin_config_commands(commands::Registry& registry);

}  // namespace lorvix::admin_config
