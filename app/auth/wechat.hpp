// WeChat notifications of the signed-in account: every operation is one
// authenticated request to the maker's cloud API, which deals with WeChat.
// A request the service refuses for an invalid token is repeated once after
// one token refresh; nothing of the binding is kept on this machine.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/auth/oauth_error.hpp"
#include "app/base/error.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/commands/registry.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::wechat {

inline constexpr std::string_view kNotLoggedIn = "E-WECHAT-NOT-LOGGED-IN";
inline constexpr std::string_view kInvalidLogtoToken = "E-WECHAT-INVALID-LOGTO-TOKEN";
inline constexpr std::string_view kInternal = "E-WECHAT-INTERNAL";

// At most one WeChat refresh at a time; taken before the account's
// refresh coordinator.
inline std::mutex REFRESH_LOCK;

// ---- answers of the service ----
struct ServerBindQrcodeResponse {
  std::string qrcode_url;
  std::int32_t scene_id = 0;
  std::uint32_t expires_in = 0;
};
struct ServerBindStatusResponse {
  bool bound = false;
  std::optional<std::vector<std::string>> categories;
  bool unsubscribed = false;
};
struct ServerSubscribeStatusResponse {
  std::vector<std::string> authorized_categories;
  std::vector<std::string> configured_categories;  // absent: empty
};
struct ServerSubscribeAuthorizeResponse {
  std::string authorization_url;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerBindQrcodeResponse& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerBindStatusResponse& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerSubscribeStatusResponse& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerSubscribeAuthorizeResponse& out);

// ---- what the interface gets (camelCase, every key written) ----
void to_json(nlohmann::ordered_json& j, const ServerBindQrcodeResponse& r);
void to_json(nlohmann::ordered_json& j, const ServerBindStatusResponse& r);
void to_json(nlohmann::ordered_json& j, const ServerSubscribeStatusResponse& r);

// ---- the protocol ----
// The one agent of every WeChat request (15 s, statuses as responses).
const http_agent::Agent& shared_agent();

// The stored access token; signed out while the cleared mark is set.
Result<std::string, AppError> access_token();

// A usable token in place of `stale`: the one another refresh already
// stored, or a new one from the refresh grant, stored under the session
// epoch. Holds REFRESH_LOCK and the coordinator throughout.
Result<std::string, AppError> refresh_access_token(std::string_view stale);

AppError map_refresh_error(const oauth::LogtoError& e);

struct Call {
  std::string method;
  std::string url;
  std::optional<nlohmann::ordered_json> body;
};

// One exchange with the bearer `token`.
Result<nlohmann::json, AppError> send_authorized(const Call& call, std::string_view token);

Result<nlohmann::json, AppError> handle_response(Result<http_agent::Response, http_agent::Error> exchange);

// Token, send, and on an invalid token one refresh and one more send.
Result<nlohmann::json, AppError> send_with_refresh(const Call& call);

// ---- the seven commands ----
Result<ServerBindQrcodeResponse, AppError> wechat_bind_request_qrcode();
Result<ServerBindStatusResponse, AppError> wechat_bind_status();
Result<ServerSubscribeStatusResponse, AppError> wechat_subscribe_status();
// The authorization address.
Result<std::string, AppError> wechat_subscribe_authorize();
Result<void, AppError> wechat_unbind();
Result<void, AppError> wechat_set_preferences(const std::vector<std::string>& categories);
Result<void, AppError> wechat_notify_sync_event(const std::string& event_type,
                                                std::optional<std::uint32_t> conflict_count);

void register_wechat_commands(commands::Registry& registry);

}  // namespace lorvix::wechat
