/*
 * Runs a browser sign-in from its start to the stored tokens, and opens a few fixed web pages.
 * auth_start_login records a PKCE verifier, a state and a new session epoch in LoginState, then
 * sends the browser to authorization_url. The redirect returns through route_deep_link_urls, which
 * queues handle_login_callback_urls; that runs complete_login and emits the outcome to the main
 * window. complete_login joins the two halves: it takes the pending entry whose state matches,
 * trades code and verifier for tokens, checks the identity token, and stores the set if the
 * recorded epoch still holds.
 */
#include "app/auth/deep_link_cmds.hpp"

#include <array>

#include "app/auth/cloud_api.hpp"
#include "app/auth/id_token.hpp"
#include "app/auth/shell_hooks.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/os/clock.hpp"
#include "app/base/os/random.hpp"
#include "app/commands/event_auth.hpp"
#include "app/logging/log.hpp"
#include "app/panic/panic.hpp"
#include "core/base/base64.hpp"
#include "core/base/sha256.hpp"

namespace lorvix::commands::deep_link_cmds {

namespace {

using oauth::LogtoError;
using Kind = LogtoError::Kind;

constexpr std::string_view kLogTarget = "lorvix_local_lib::deep_link";

std::string query_value(std::string_view v) { return url::percent_encode(v, "-._~"); }

// Unpadded Base64url of `n` random bytes; a random source that fails cannot
// be worked around.
std::string random_url_text(std::size_t n) {
  // The buffer bounds n: callers must ask for at most 32 bytes.
  std::array<unsigned char, 32> bytes{};
  if (!os::random_bytes(std::span(bytes.data(), n))) panic::panic("系统随机数源不可用");
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

Result<void, AppError> open_page(url_opener::State& opener, const std::string& url, std::string_view code,
                                 std::string_view prefix) {
  // A state without an opener takes the same error path as an opener that fails, so callers have
  // one failure to handle.
  Result<void> opened = opener.opener ? opener.opener->open(url) : Result<void>(fail("no URL opener"));
  if (!opened) return fail(AppError::command(code, "errors.cmd.io", std::string(prefix) + opened.error()));
  return {};
}

struct CallbackParams {
  std::optional<std::string> code, state, error;
};

// Only "code", "state" and "error" count; of a repeated one the last.
CallbackParams read_query(const url::Url& u) {
  CallbackParams p;
  // Names and values arrive decoded, so %63ode counts as code and a + in a value as a space. Plain
  // assignment is what makes the last of a repeated name win.
  for (auto& [name, value] : url::form_pairs(u.query ? std::string_view(*u.query) : std::string_view())) {
    if (name == "code") p.code = std::move(value);
    else if (name == "state") p.state = std::move(value);
    else if (name == "error") p.error = std::move(value);
  }
  return p;
}

}  // namespace

std::string authorization_url(const oauth::OAuthProviderConfig& config, std::string_view code_challenge,
                              std::string_view state) {
  std::string u = config.authorization_endpoint;
  u += "?client_id=" + query_value(config.client_id);
  u += "&redirect_uri=" + query_value(config.redirect_uri);
  u += "&response_type=code";
  u += "&scope=" + query_value(config.scopes);
  if (config.api_resource) {
    u += "&resource=" + query_value(*config.api_resource);
    for (const auto& r : config.resources) u += "&resource=" + query_value(r);
  }
  // OpenID Connect ties offline_access to a consent prompt; without it a provider may ignore the
  // scope and issue no refresh token.
  if (config.scopes.find("offline_access") != std::string::npos) u += "&prompt=consent";
  u += "&code_challenge=" + query_value(code_challenge);
  u += "&code_challenge_method=S256";
  u += "&state=" + query_value(state);
  return u;
}

Result<void, AppError> auth_start_login(oauth::LoginState& login, url_opener::State& opener) {
  // 32 random bytes encode to 43 characters, the shortest verifier PKCE allows.
  std::string verifier = random_url_text(32);
  std::string state = random_url_text(16);
  // Hashes the verifier's text, not the random bytes behind it, because the provider recomputes
  // the challenge from the code_verifier it is sent.
  const std::string challenge = base64::encode_url(sha256::raw(verifier));
  // Taken before the entry is recorded, so that the entry carries the new epoch. complete_login
  // hands it back to detect a sign-out or a newer sign-in in between.
  const std::uint64_t epoch = auth::begin_sign_in();
  // Recorded before the browser opens, so a quick callback finds its entry. The verifier is moved
  // away here, which is why the challenge is computed above; state is copied because the address
  // still needs it.
  login.insert(oauth::ProviderId::Logto, oauth::PendingLogin{std::move(verifier), state, os::monotonic_now(), epoch});
  const std::string address = authorization_url(oauth::logto_config(), challenge, state);
  // Any failure from open_page is a command error, which the std::get below relies on: it throws
  // for another alternative.
  auto opened = open_page(opener, address, "E-CMD-LOGIN-OPEN", "打开系统浏览器失败：");
  // The attempt stays pending: the interface shows the address, and a
  // browser the teacher opens on it by hand completes this very sign-in.
  if (!opened) std::get<error::Command>(opened.error().value).context = nlohmann::json{{"url", address}};
  return opened;
}

Result<void, AppError> open_doc_url(const std::string& action, url_opener::State& opener) {
  // The action just selects a fixed path and does not become part of an address. The match is
  // exact, so "Help" is refused without calling the opener.
  const std::string origin(cloud_api::kWebOrigin);
  if (action == "privacy") return open_page(opener, origin + "/privacy", "E-CMD-DOC-URL", "打开文档页面失败：");
  if (action == "help") return open_page(opener, origin + "/help", "E-CMD-DOC-URL", "打开文档页面失败：");
  return fail(AppError::command("E-CMD-DOC-URL", "errors.cmd.io", "未知文档链接 action：" + action));
}

Result<void, AppError> open_account_url(const std::string& action, url_opener::State& opener) {
  if (action == "profile")
    return open_page(opener, std::string(cloud_api::kWebOrigin) + "/account?section=profile", "E-CMD-ACCOUNT-URL",
                     "打开账户页面失败：");
  return fail(AppError::command("E-CMD-ACCOUNT-URL", "errors.cmd.io", "未知账户链接 action：" + action));
}

namespace {

// What the log may say of a routed URL: no query or fragment, where a
// callback carries its code.
std::string loggable(const url::Url& u) {
  std::string out = u.scheme + ":";
  if (u.host) out += "//" + *u.host;
  return out + u.path;
}

}  // namespace

void route_deep_link_urls(const AppHandle& app, std::vector<url::Url> urls) {
  // Runs before the list is looked at, so an empty list or one without a callback still brings the
  // window up. The hook is optional.
  if (auto* hooks = app.states.find<auth::ShellHooks>(); hooks && hooks->show_main_window) hooks->show_main_window();
  // A pass of its own, because the loop below moves a URL away and returns early; this way the
  // dropped URLs are logged too.
  for (const auto& u : urls) log::info(kLogTarget, "[deep_link] 收到深度链接", {{"url", loggable(u)}});
  for (auto& u : urls) {
    if (!oauth::is_login_callback_url(u)) continue;
    // The exchange may take seconds: its own task, never waited for.
    if (!ensure_runtime(app.states).submit([app, u = std::move(u)] { handle_login_callback_urls(app, u); }))
      log::warn(kLogTarget, "[oauth] 运行时正在关闭，登录回调未处理");
    // Stops at the first callback, even when the pool refused it.
    return;
  }
}

void to_json(nlohmann::ordered_json& j, const LoginResultEvent& e) {
  j = nlohmann::ordered_json::object();
  // A session decides the status. Without one the event is an error, and error is null if that is
  // unset too.
  if (e.session) {
    j["status"] = "success";
    j["session"] = oauth::to_json_value(*e.session);
  } else {
    j["status"] = "error";
    j["error"] = nlohmann::ordered_json(e.error ? e.error->to_json() : nlohmann::json());
  }
}

// The checks before take_matching leave the pending sign-in in place, so a stray URL does not end
// a running attempt. Once the entry is taken, any failure needs a new start.
Result<oauth::SessionInfo, LogtoError> complete_login(oauth::LoginState* login, const url::Url& callback) {
  const oauth::OAuthProviderConfig config = oauth::logto_config();
  if (!oauth::is_login_callback_url(callback))
    return fail(LogtoError::of(Kind::Callback, "非 Logto 登录回调 URL：" + callback.href));
  const CallbackParams params = read_query(callback);
  // Looked at before code and state, so access_denied cancels even if the URL also carries a code.
  if (params.error) {
    if (*params.error == "access_denied") return fail(LogtoError::of(Kind::Cancelled));
    return fail(LogtoError::of(Kind::Callback, "Logto 返回 error=" + *params.error));
  }
  if (!params.code) return fail(LogtoError::of(Kind::Callback, "回调 URL 缺 code 参数"));
  if (!params.state) return fail(LogtoError::of(Kind::Callback, "回调 URL 缺 state 参数"));

  // A missing LoginState ends like a state that does not match: nothing is pending.
  std::optional<oauth::PendingLogin> pending;
  if (login)
    pending = login->take_matching(oauth::ProviderId::Logto, *params.state, os::monotonic_now(),
                                   kPendingLoginMaxAge);
  if (!pending) return fail(LogtoError::of(Kind::State));

  // redirect_uri must repeat the one in the authorization request, and code_verifier lets the
  // provider recompute the challenge sent there.
  oauth::FormFields form = {{"grant_type", "authorization_code"},
                            {"code", *params.code},
                            {"redirect_uri", config.redirect_uri},
                            {"code_verifier", pending->code_verifier},
                            {"client_id", config.client_id}};
  // One resource only: the further ones in config.resources were named in the authorization
  // request and are not repeated here.
  if (config.api_resource) form.emplace_back("resource", *config.api_resource);
  oauth::TokenResponse tokens = TRY(oauth::post_token_request(config, form));
  if (!tokens.id_token) return fail(LogtoError::of(Kind::Parse, "token 响应缺 id_token"));
  // Comes before the swap, so an identity token that fails to decode leaves the stored tokens as
  // they were.
  oauth::SessionInfo session = TRY(oauth::decode_id_token_claims(config, *tokens.id_token));

  // Two different failures: an error means the store could not be written, while false means the
  // epoch moved during the exchange and nothing was kept. The second is reported as a state error,
  // like an attempt that is gone.
  auto swapped = auth::complete_sign_in(pending->session_epoch, tokens);
  if (!swapped) return fail(LogtoError::of(Kind::Unknown, swapped.error()));
  if (!*swapped) return fail(LogtoError::of(Kind::State));
  return session;
}

void handle_login_callback_urls(const AppHandle& app, const url::Url& callback) {
  auto outcome = complete_login(app.states.find<oauth::LoginState>(), callback);
  LoginResultEvent event;
  if (outcome) {
    event.session = std::move(*outcome);
  } else {
    // The text is taken before the next line moves the error out.
    log::warn(kLogTarget, "[oauth] 登录回调处理失败：" + outcome.error().to_string());
    event.error = oauth::to_app_error(std::move(outcome).error());
  }
  // Sent for success and failure alike, so an interface waiting on the sign-in gets an answer
  // either way.
  event_auth::emit_to_main(app, kLoginResultEvent, event);
}

}  // namespace lorvix::commands::deep_link_cmds
