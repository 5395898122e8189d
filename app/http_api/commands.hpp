// The interface's REST API commands: consent and settings, the one REST
// server of the process (its handle in HttpApiServerState; starts, stops and
// rebinds hold the state's lock across stop, join and start), the tokens and
// the count of logged calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/http_api/server.hpp"
#include "app/http_api/settings.hpp"
#include "app/http_api/tokens.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::commands {
class Registry;
class StateRegistry;
}  // namespace lorvix::commands

namespace lorvix::http_api::commands {

struct HttpApiServerState {
  PoisonMutex<std::optional<server::RestApiServerHandle>> handle;
};

struct RestApiServerInfo {
  std::string addr;
  std::string lib_path;
};
void to_json(nlohmann::ordered_json& j, const RestApiServerInfo& info);

struct CreatedToken {
  std::int64_t id = 0;
  std::string name;
  std::string scope;
  std::string token;  // shown here only
};
void to_json(nlohmann::ordered_json& j, const CreatedToken& created);

using settings::RestApiSettings;

RestApiSettings http_api_get_settings();
Result<RestApiSettings, AppError> http_api_set_enabled(HttpApiServerState& state, bool enabled);
Result<RestApiServerInfo, AppError> http_api_start(runtime::Runtime& runtime, HttpApiServerState& state,
                                                   const std::string& lib_path);
Result<void, AppError> http_api_stop_inner(HttpApiServerState& state);
Result<std::optional<RestApiServerInfo>, AppError> http_api_status(HttpApiServerState& state);
Result<RestApiSettings, AppError> http_api_set_bind(runtime::Runtime& runtime, HttpApiServerState& state,
                                                    const std::string& lib_path, const std::string& bind,
                                                    const std::optional<std::string>& confirm_word);
Result<CreatedToken, AppError> http_api_create_token(const std::string& name, const std::string& scope);
Result<std::vector<tokens::TokenRecord>, AppError> http_api_list_tokens();
Result<void, AppError> http_api_revoke_token(std::int64_t id);
Result<std::uint64_t, AppError> http_api_call_count(const std::string& lib_path);

}  // namespace lorvix::http_api::commands

namespace lorvix::commands {
void register_http_api_commands(Registry& registry);
void manage_http_api_states(StateRegistry& states);
}  // namespace lorvix::commands
