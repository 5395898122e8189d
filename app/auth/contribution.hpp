// Questions contributed to the maker's shared pool: create, list and revoke
// (one or all), each one request to the cloud API with the account's stored
// access token as it is (no refresh: a refused token is the service's error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/commands/registry.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::contribution {

// The argument of contribution_revoke: {"kind": "single", "contributionId"}
// or {"kind": "all"}.
struct RevokeTarget {
  enum class Kind : std::uint8_t { Single, All };
  Kind kind = Kind::All;
  std::string contribution_id;  // Single only
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, RevokeTarget& out);

struct ServerCreateResponse {
  std::string contribution_id;
  std::string r2_key;
  bool created = false;
};
struct ServerContributionSummary {
  std::string contribution_id;
  std::string question_hash;
  std::string contributed_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> purge_completed_at;
};
struct ServerListResponse {
  std::vector<ServerContributionSummary> contributions;
  std::int64_t active_count = 0;
};
struct RevokePayload {
  std::uint64_t revoked = 0;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerCreateResponse& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerContributionSummary& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerListResponse& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, RevokePayload& out);

// What the interface gets: camelCase, every key written, absent times null.
void to_json(nlohmann::ordered_json& j, const ServerCreateResponse& r);
void to_json(nlohmann::ordered_json& j, const ServerContributionSummary& c);
void to_json(nlohmann::ordered_json& j, const ServerListResponse& r);
void to_json(nlohmann::ordered_json& j, const RevokePayload& r);

// The duplicate hash of a question text: 16 hexadecimal digits of its normal form.
std::string question_hash(std::string_view body);

Result<std::string, AppError> access_token();
Result<nlohmann::json, AppError> handle_response(Result<http_agent::Response, http_agent::Error> exchange);

Result<ServerCreateResponse, AppError> contribution_create(const nlohmann::json& content);
Result<ServerListResponse, AppError> contribution_list();
Result<RevokePayload, AppError> contribution_revoke(const RevokeTarget& target);

void register_contribution_commands(commands::Registry& registry);

}  // namespace lorvix::contribution
