// Starting a sign-in in the system browser, where the application's deep
// links go, the sign-in callback that completes it, and the commands that
// open pages of the maker's website.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/auth/oauth.hpp"
#include "app/base/error.hpp"
#include "app/base/url_opener.hpp"
#include "app/commands/registry.hpp"
#include "core/base/url.hpp"

namespace lorvix::commands::deep_link_cmds {

inline constexpr std::string_view kLoginResultEvent = "auth://login-result";
inline constexpr auto kPendingLoginMaxAge = std::chrono::seconds(600);

// The authorization URL: the endpoint, then client_id, redirect_uri,
// response_type, scope, the cloud API's resource and every further one
// (only with api_resource set), prompt=consent (with offline_access),
// code_challenge, code_challenge_method and state; values percent-encoded
// (letters, digits and "-._~" stay).
std::string authorization_url(const oauth::OAuthProviderConfig& config, std::string_view code_challenge,
                              std::string_view state);

// auth_start_login: a PKCE verifier and a state from the system's random
// source (its failure is a panic), the epoch moved on, the pending sign-in
// recorded and the authorization page opened; E-CMD-LOGIN-OPEN when it
// cannot be, with this attempt's pending sign-in removed.
Result<void, AppError> auth_start_login(oauth::LoginState& login, url_opener::State& opener);

// open_doc_url ("privacy", "help") and open_account_url ("profile").
Result<void, AppError> open_doc_url(const std::string& action, url_opener::State& opener);
Result<void, AppError> open_account_url(const std::string& action, url_opener::State& opener);

// Shows the main window, then hands the first sign-in callback URL of the
// list, if any, to a task of its own on the runtime's pool and returns at
// once; every other URL is dropped. Any thread.
void route_deep_link_urls(const AppHandle& app, std::vector<url::Url> urls);

// The payload of "auth://login-result" (the nonce is added when it is sent).
struct LoginResultEvent {
  std::optional<oauth::SessionInfo> session;  // success
  std::optional<AppError> error;              // failure
};
void to_json(nlohmann::ordered_json& j, const LoginResultEvent& e);

// The steps of one callback up to the stored token set: the query, the
// pending sign-in (taken only when its state matches within 600 s), the code
// exchange, the identity token's verification and the swap under the epoch.
Result<oauth::SessionInfo, oauth::LogtoError> complete_login(oauth::LoginState* login, const url::Url& callback);

// The callback task: complete_login, then "auth://login-result" to the main
// window (a failure also logged). Never reports back to the router.
void handle_login_callback_urls(const AppHandle& app, const url::Url& callback);

}  // namespace lorvix::commands::deep_link_cmds
