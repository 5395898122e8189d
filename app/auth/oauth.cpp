/*
 * Builds the identity service's configuration, talks to its token endpoint and holds the pending
 * sign-in. refresh_tokens_for_resource lays out the form and hands it to post_token_request, which
 * encodes it, sends it, and either parses the answer into a TokenResponse or turns the failure
 * into a LogtoError through map_http_error. An OAuth error code from a refused reply is attached
 * after that mapping. LoginState stands apart from these exchanges: its methods share one map
 * under one mutex, and a sign-in put there by insert is later claimed by take_matching or dropped.
 */
#include "app/auth/oauth.hpp"

#include <fmt/format.h>

#include "app/auth/cloud_api.hpp"
#include "app/logging/log.hpp"

namespace lorvix::oauth {

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::oauth";
constexpr std::uint64_t kTokenTimeoutSecs = 15;
// An error reply is read this far for its "error" member; it is never logged.
constexpr std::size_t kErrorBodyCap = 64 * 1024;

// OAuth error codes are short printable ASCII (RFC 6749 5.2); anything else
// is not kept, so no reply text can slip into messages.
bool plausible_error_code(std::string_view code) {
  // The length limit is inclusive: a code of 64 characters passes, one of 65 does not.
  if (code.empty() || code.size() > 64) return false;
  // The explicit ranges do not depend on the locale, and bytes outside ASCII match none of them.
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

// Consumes the response. A failed read, malformed JSON, a missing or non-text "error" and an
// implausible code all give an empty string, so the caller's status mapping stands without a code.
std::string oauth_error_of(http_agent::Response response) {
  auto body = std::move(response).into_reader().read_up_to(kErrorBodyCap);
  if (!body) return {};
  auto doc = json_strict::parse(*body);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("error");
  if (it == doc->end() || !it->is_string()) return {};
  const auto& code = it->get_ref<const std::string&>();
  // Returns a copy, since `code` refers into `doc`, which dies with this call.
  return plausible_error_code(code) ? code : std::string();
}

}  // namespace

// The issuer carries no trailing slash because jwks_endpoint appends "/jwks" to it. api_resource
// is filled in here, so with this configuration a refresh without an explicit resource asks for
// the production origin.
OAuthProviderConfig logto_config() {
  const std::string origin(cloud_api::kIdentityOrigin);
  return OAuthProviderConfig{
      .authorization_endpoint = origin + "/oidc/auth",
      .token_endpoint = origin + "/oidc/token",
      .issuer = origin + "/oidc",
      .client_id = std::string(cloud_api::kClientId),
      .redirect_uri = "lorvix://callback",
      .scopes = "openid profile email offline_access",
      .resources = {std::string(cloud_api::kSyncResource)},
      .audience = std::string(cloud_api::kClientId),
      .api_resource = std::string(cloud_api::kProductionOrigin),
  };
}

std::string jwks_endpoint(const OAuthProviderConfig& config) { return config.issuer + "/jwks"; }

// The access token alone is mandatory. {"access_token":"only","refresh_token":null} reads with
// both optional tokens empty, while a number as access token fails.
json_strict::ReadResult<> read_value(const json_strict::Value& v, TokenResponse& out) {
  json_strict::ObjectReader r(v, "struct TokenResponse");
  r.required("access_token", out.access_token);
  r.optional("refresh_token", out.refresh_token);
  r.optional("id_token", out.id_token);
  return r.finish();
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
nlohmann::ordered_json to_json_value(const SessionInfo& info) {
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json j;
  j["sub"] = info.sub;
  j["email"] = text(info.email);
  j["name"] = text(info.name);
  j["picture"] = text(info.picture);
  return j;
}

std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // After the first pair `out` holds at least "=", so this test places the separator correctly
    // even when a name and its value are both empty.
    if (!out.empty()) out += '&';
    out += url::percent_encode(name, "!()*-._~", true);
    out += '=';
    out += url::percent_encode(value, "!()*-._~", true);
  }
  return out;
}

LogtoError map_http_error(const http_agent::Error& error) {
  using Kind = LogtoError::Kind;
  switch (error.kind) {
    case http_agent::ErrorKind::status:
      // Other 4xx statuses fall through to Unknown: 403 becomes "HTTP 403", which LogtoError does
      // not count as retryable.
      if (error.status == 400 || error.status == 401) return LogtoError::of(Kind::Unauthorized);
      if (error.status >= 500 && error.status <= 599) return LogtoError::of(Kind::Server);
      return LogtoError::of(Kind::Unknown, fmt::format("HTTP {}", error.status));
    case http_agent::ErrorKind::timeout:
      return LogtoError::of(Kind::Timeout);
    case http_agent::ErrorKind::io:
    case http_agent::ErrorKind::transport:
      break;
  }
  // Shared by io and transport errors; here the client's message survives as the detail.
  return LogtoError::of(Kind::Network, error.message);
}

Result<TokenResponse, LogtoError> post_token_request(const OAuthProviderConfig& config, const FormFields& fields) {
  auto agent = http_agent::configured_agent(kTokenTimeoutSecs, true);
  // The form carries a code or a refresh token: no redirect may take it elsewhere.
  auto request = http_agent::Request::post(config.token_endpoint, form_encode(fields))
                     .set("Content-Type", "application/x-www-form-urlencoded")
                     .same_origin_redirects()
                     .status_as_error(false);
  // Because status_as_error is off, a refusal such as 400 arrives as a response with its body
  // still readable, which oauth_error_of needs. The branch below is for calls that gave no
  // response.
  auto sent = agent.call(std::move(request));
  if (!sent) {
    log::warn(kLogTarget, "oauth: token 请求失败",
              {{"endpoint", config.token_endpoint}, {"error", sent.error().message}});
    return fail(map_http_error(sent.error()));
  }
  // A status below 400 goes on to the body parse, so an unexpected one ends as Parse unless its
  // body happens to be a token response.
  if (const std::uint16_t status = sent->status(); status >= 400) {
    // Rebuilt as a client error so that refusals and failed calls go through the same mapping; the
    // message is used for the log line.
    const http_agent::Error refused{.kind = http_agent::ErrorKind::status,
                                    .io = http_agent::IoKind::other,
                                    .status = status,
                                    .message = fmt::format("status code {}", status)};
    log::warn(kLogTarget, "oauth: token 请求失败",
              {{"endpoint", config.token_endpoint}, {"status", status}, {"error", refused.message}});
    LogtoError error = map_http_error(refused);
    // Moves the response away, so nothing may read `*sent` after this; the status was copied
    // before.
    error.oauth_error = oauth_error_of(std::move(*sent));
    return fail(std::move(error));
  }
  auto body = std::move(*sent).into_string();
  // A body that cannot be read and a body that cannot be parsed are both reduced to text here and
  // end as Parse.
  Result<TokenResponse> parsed = body ? as_text(json_strict::read<TokenResponse>(*body))
                                      : Result<TokenResponse>(fail(std::move(body).error().message));
  if (!parsed) {
    log::warn(kLogTarget, "oauth: token 响应解析失败", {{"endpoint", config.token_endpoint}, {"error", parsed.error()}});
    return fail(LogtoError::of(LogtoError::Kind::Parse, "解析 token 响应失败：" + parsed.error()));
  }
  return std::move(*parsed);
}

Result<TokenResponse, LogtoError> refresh_tokens_for_resource(const OAuthProviderConfig& config,
                                                              std::string_view refresh_token,
                                                              std::optional<std::string_view> resource) {
  FormFields fields = {{"grant_type", "refresh_token"},
                       {"refresh_token", std::string(refresh_token)},
                       {"client_id", config.client_id}};
  // An explicit resource replaces the configured one, so the form names at most one.
  if (resource) fields.emplace_back("resource", std::string(*resource));
  else if (config.api_resource) fields.emplace_back("resource", *config.api_resource);
  return post_token_request(config, fields);
}

// The host is tested before it is dereferenced because a URL such as "lorvix:callback" has none.
bool is_login_callback_url(const url::Url& u) { return u.scheme == "lorvix" && u.host && *u.host == "callback"; }

void LoginState::insert(ProviderId provider, PendingLogin login) {
  // Locals die in reverse order, so `previous` must be declared before the lock to outlive it.
  std::optional<PendingLogin> previous;  // its verifier is freed outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(provider); it != pending_.end()) previous = std::move(it->second);
  pending_.insert_or_assign(provider, std::move(login));
}

std::optional<PendingLogin> LoginState::take_matching(ProviderId provider, std::string_view state,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::nanoseconds max_age) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(provider);
  if (it == pending_.end()) return std::nullopt;
  const PendingLogin& p = it->second;
  // The first test keeps the age from going negative; a negative age would pass as fresh. An age
  // of exactly `max_age` is still accepted.
  if (now < p.created_at || now - p.created_at > max_age || p.state != state) return std::nullopt;
  // Moved out before the erase, which destroys the entry that `it` and `p` refer to.
  PendingLogin taken = std::move(it->second);
  pending_.erase(it);
  return taken;
}

// Lets a late cleanup of an older attempt run harmlessly: once "s2" has replaced "s1", removing
// "s1" leaves "s2" pending.
void LoginState::remove_if_state(ProviderId provider, std::string_view state) {
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(provider); it != pending_.end() && it->second.state == state) pending_.erase(it);
}

void LoginState::clear() {
  std::lock_guard lock(mutex_);
  pending_.clear();
}

std::optional<PendingLogin> LoginState::get(ProviderId provider) const {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(provider);
  if (it == pending_.end()) return std::nullopt;
  // The copy is made before the lock is released, so the caller holds no reference into the map.
  return it->second;
}

}  // namespace lorvix::oauth
