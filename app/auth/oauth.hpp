// The sign-in client of the cloud account: the fixed configuration of the
// identity service, the pending sign-in, the signed-in identity, and the
// exchanges at the token endpoint (authorization code and refresh token)
// with every failure mapped to a LogtoError.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/auth/oauth_error.hpp"
#include "app/base/net/http_agent.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"
#include "core/base/url.hpp"

namespace lorvix::oauth {

struct OAuthProviderConfig {
  std::string authorization_endpoint;      // origin + "/oidc/auth"
  std::string token_endpoint;              // origin + "/oidc/token"
  std::string issuer;                      // origin + "/oidc"
  std::string client_id;
  std::string redirect_uri;                // "lorvix://callback"
  std::string scopes;                      // "openid profile email offline_access"
  std::vector<std::string> resources;      // further indicators asked for at sign-in: the sync service's
  std::string audience;                    // what identity tokens must name: the client identifier
  std::optional<std::string> api_resource; // the cloud API's indicator (its production origin)
};

// Built anew from the deployment constants on every call.
OAuthProviderConfig logto_config();

// The key-set endpoint: the issuer's "/jwks".
std::string jwks_endpoint(const OAuthProviderConfig& config);

// A successful answer of the token endpoint; other members are ignored, a
// repeated one is refused.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, TokenResponse& out);

// The signed-in identity, as the interface gets it: {"sub", "email", "name",
// "picture"} in this order, absent values as null.
struct SessionInfo {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
};
nlohmann::ordered_json to_json_value(const SessionInfo& info);
inline void to_json(nlohmann::ordered_json& j, const SessionInfo& info) { j = to_json_value(info); }

using FormFields = std::vector<std::pair<std::string, std::string>>;

// "name=value&…" in the given order; letters, digits and "!()*-._~" as they
// are, a space as "+", every other byte "%XX".
std::string form_encode(const FormFields& fields);

// One form POST to the token endpoint (a fresh agent, 15 s for every time
// limit). A transport failure or a status of 400 and above maps through
// map_http_error, keeping the OAuth "error" code of the reply; a body that
// is not a TokenResponse is Parse. Blocking.
Result<TokenResponse, LogtoError> post_token_request(const OAuthProviderConfig& config, const FormFields& fields);

// The refresh-token grant for `resource`, or for the configuration's
// api_resource when none is given (the pair is left out when both are absent).
Result<TokenResponse, LogtoError> refresh_tokens_for_resource(const OAuthProviderConfig& config,
                                                              std::string_view refresh_token,
                                                              std::optional<std::string_view> resource);

// 400 and 401 Unauthorized, 5xx Server, any other status Unknown "HTTP <n>",
// a time-out Timeout, everything else Network with the client's text.
LogtoError map_http_error(const http_agent::Error& error);

// Whether the URL is the sign-in callback: scheme "lorvix" with the host
// "callback" (path, query and fragment are not looked at).
bool is_login_callback_url(const url::Url& u);

enum class ProviderId : std::uint8_t { Logto };

struct PendingLogin {
  std::string code_verifier;  // 43 characters
  std::string state;          // 22 characters
  std::chrono::steady_clock::time_point created_at;
  std::uint64_t session_epoch = 0;  // the epoch after the start's increment
};

// Managed state: the pending sign-in, at most one per provider, never kept
// on disk. Any thread; the lock is held for the map operation only.
class LoginState {
 public:
  // Replaces an earlier pending sign-in.
  void insert(ProviderId provider, PendingLogin login);
  // Takes the pending sign-in when its state equals `state` byte for byte
  // and at most `max_age` has passed since it began; otherwise it stays.
  std::optional<PendingLogin> take_matching(ProviderId provider, std::string_view state,
                                            std::chrono::steady_clock::time_point now,
                                            std::chrono::nanoseconds max_age);
  // Removes the pending sign-in only if it is still the one with `state`.
  void remove_if_state(ProviderId provider, std::string_view state);
  // Removes it, if any.
  void clear();
  std::optional<PendingLogin> get(ProviderId provider) const;

 private:
  mutable std::mutex mutex_;
  std::map<ProviderId, PendingLogin> pending_;  // guarded by mutex_
};

}  // namespace lorvix::oauth
