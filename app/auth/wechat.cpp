/*
 * Calls the cloud service's WeChat endpoints and turns each answer into a typed result or an
 * AppError. A command builds a Call, send_with_refresh sends it with the stored access token,
 * handle_response sorts the outcome, and read_value fills a struct where the answer's content
 * matters. When the service refuses the token, refresh_access_token gets another and the call is
 * sent once more. That path shares the coordinator, the epoch and the cleared mark with the token
 * store, so a sign-out during a refresh wins over the refresh's result.
 */
#include "app/auth/wechat.hpp"

#include <fmt/format.h>

#include "app/auth/cloud_reply.hpp"
#include "app/auth/oauth.hpp"
#include "app/auth/token_store.hpp"
#include "app/logging/log.hpp"

namespace lorvix::wechat {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::wechat";
constexpr cloud_reply::Family kFamily{"errors.wechat", kNotLoggedIn, kInternal};
constexpr std::string_view kSessionMoved = "登录会话已变化，请重新发起操作";

AppError wechat_error(std::string_view code, std::string detail) { return kFamily.error(code, std::move(detail)); }

// An AppError that holds something other than a Command gives null here and so starts no refresh.
bool is_invalid_token(const AppError& e) {
  const auto* c = std::get_if<lorvix::error::Command>(&e.value);
  return c && c->code == kInvalidLogtoToken;
}

// The code for a refused token must stay distinct, since is_invalid_token looks for it to start a
// refresh. A code not listed here becomes kInternal; handle_response still passes on the service's
// message.
std::string_view code_of_service(std::string_view code) {
  if (code == "invalid_request") return "E-WECHAT-INVALID-REQUEST";
  if (code == "invalid_logto_token") return kInvalidLogtoToken;
  if (code == "unauthorized_client") return "E-WECHAT-UNAUTHORIZED";
  if (code == "not_found") return "E-WECHAT-NOT-BOUND";
  return kInternal;
}

template <class T>
Result<T, AppError> answer_as(const json& value, std::string_view prefix) {
  return cloud_reply::read_answer<T>(kFamily, value, prefix);
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerBindQrcodeResponse& out) {
  json_strict::ObjectReader r(v, "struct ServerBindQrcodeResponse");
  r.required("qrcode_url", out.qrcode_url).required("scene_id", out.scene_id).required("expires_in", out.expires_in);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerBindStatusResponse& out) {
  json_strict::ObjectReader r(v, "struct ServerBindStatusResponse");
  r.required("bound", out.bound).optional("categories", out.categories).optional("unsubscribed", out.unsubscribed);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerSubscribeStatusResponse& out) {
  json_strict::ObjectReader r(v, "struct ServerSubscribeStatusResponse");
  r.required("authorized_categories", out.authorized_categories)
      .optional("configured_categories", out.configured_categories);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerSubscribeAuthorizeResponse& out) {
  json_strict::ObjectReader r(v, "struct ServerSubscribeAuthorizeResponse");
  r.required("authorization_url", out.authorization_url);
  return r.finish();
}

void to_json(ordered_json& j, const ServerBindQrcodeResponse& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output. The service's snake_case names become camelCase here: `scene_id` is read,
  // `sceneId` is written.
  j = ordered_json::object();
  j["qrcodeUrl"] = r.qrcode_url;
  j["sceneId"] = r.scene_id;
  j["expiresIn"] = r.expires_in;
}

void to_json(ordered_json& j, const ServerBindStatusResponse& r) {
  j = ordered_json::object();
  j["bound"] = r.bound;
  // Unset categories are written as null, so the key is present either way and an empty list stays
  // distinguishable from none.
  j["categories"] = r.categories ? ordered_json(*r.categories) : ordered_json(nullptr);
  j["unsubscribed"] = r.unsubscribed;
}

void to_json(ordered_json& j, const ServerSubscribeStatusResponse& r) {
  j = ordered_json::object();
  j["authorizedCategories"] = r.authorized_categories;
  j["configuredCategories"] = r.configured_categories;
}

const http_agent::Agent& shared_agent() {
  // Built on the first call and shared from then on; initialization of a local static is
  // thread-safe.
  static const http_agent::Agent agent = http_agent::configured_agent(15, false);
  return agent;
}

Result<std::string, AppError> access_token() { return cloud_reply::access_token(kFamily); }

AppError map_refresh_error(const oauth::LogtoError& e) {
  // Just this code asks for a new sign-in. Other failures become kInternal, so a passing fault
  // does not read as a lost login.
  if (e.code() == "E-EXT-LOGTO-401")
    return wechat_error(kNotLoggedIn, "refresh_token 已失效，请重新登录: " + e.display_zh());
  return wechat_error(kInternal, "refresh_tokens: " + e.display_zh());
}

// `stale` is the token the service refused. The locks are taken in a fixed order, REFRESH_LOCK
// before the coordinator, and both stay held to the end, so a second caller waits for the first
// one's stored result. The epoch lock is taken just for short steps in between.
Result<std::string, AppError> refresh_access_token(std::string_view stale) {
  std::lock_guard wechat_lock(REFRESH_LOCK);
  auto coordinator = auth::lock_refresh_coordinator();
  // Read after waiting for both locks: a transition during the wait is already counted, and a
  // later one fails the epoch checks below.
  const std::uint64_t epoch = auth::current_session_epoch();
  auto session_moved = [] {
    log::warn(kLogTarget, "wechat refresh_access_token: 登录会话已变化（epoch 不匹配），中止刷新");
    return wechat_error(kNotLoggedIn, std::string(kSessionMoved));
  };
  // The epoch alone cannot show this: after a finished sign-out it is current, yet the mark is
  // set.
  if (auth::CREDENTIALS_CLEARED.load(std::memory_order_acquire)) return fail(session_moved());

  // Filled by the callback. with_epoch_if_current returns true after running it, so the
  // dereferences below find a value.
  std::optional<Result<std::string, AppError>> stored;
  if (!auth::with_epoch_if_current(epoch, [&] { stored = access_token(); })) return fail(session_moved());
  if (!*stored) {
    log::warn(kLogTarget, "wechat refresh_access_token: 读取 access token 失败", {{"error", stored->error()}});
    return fail(std::move(*stored).error());
  }
  // Another caller may have refreshed during the wait. If two calls were refused with token A and
  // the first stored B, the second reads B here and returns it without a network call.
  if (**stored != stale) return std::move(**stored);

  auto refresh = auth::get_token_if_current(epoch, auth::TokenKind::Refresh);
  if (!refresh) {
    log::warn(kLogTarget, "wechat refresh_access_token: 读取 refresh_token 失败", {{"error", refresh.error()}});
    // A changed session and a keychain error both arrive here, and both are reported as
    // kNotLoggedIn.
    return fail(wechat_error(kNotLoggedIn, std::move(refresh).error()));
  }
  if (!*refresh) {
    log::warn(kLogTarget, "wechat refresh_access_token: access token 已过期且 keychain 无 refresh_token，需重新登录");
    return fail(wechat_error(kNotLoggedIn, "access token 已过期且无 refresh_token，请重新登录"));
  }

  // No epoch lock is held during this network call, so a sign-out can go ahead meanwhile; the
  // store step below finds out.
  auto set = oauth::refresh_tokens_for_resource(oauth::logto_config(), **refresh, std::nullopt);
  if (!set) {
    log::warn(kLogTarget, "wechat refresh_access_token: refresh_tokens 调用失败", {{"error", set.error().to_string()}});
    return fail(map_refresh_error(set.error()));
  }

  // Three outcomes: an error, after which the store has already failed closed or found a newer
  // session; false, when nothing was written; true, when the set is stored.
  auto kept = auth::store_refreshed_token_set_if_current(epoch, *set);
  if (!kept) {
    log::warn(kLogTarget, "wechat refresh_access_token: 写回刷新后的凭据失败", {{"error", kept.error()}});
    return fail(wechat_error(kInternal, "store refreshed login session: " + kept.error()));
  }
  // If the epoch was 5 at the start and a sign-out made it 6 during the network call, the new
  // tokens are dropped here instead of bringing the ended session back.
  if (!*kept) {
    log::warn(kLogTarget, "wechat refresh_access_token: 刷新期间登录会话已变化，丢弃结果");
    return fail(wechat_error(kNotLoggedIn, "登录会话已变化，已丢弃过期刷新结果"));
  }
  return std::move(set->access_token);
}

Result<json, AppError> handle_response(Result<http_agent::Response, http_agent::Error> exchange) {
  auto outcome = cloud_reply::sort(std::move(exchange));
  if (auto* t = std::get_if<cloud_reply::Transport>(&outcome)) {
    log::warn(kLogTarget, "请求云端 API 网络失败", {{"error", t->text}});
    return fail(wechat_error(kInternal, "网络请求失败: " + t->text));
  }
  if (auto* s = std::get_if<cloud_reply::Success>(&outcome)) {
    // A successful status is not enough: a body that could not be decoded is an error as well.
    if (!s->value) return fail(wechat_error(kInternal, "响应体反序列化失败: " + s->value.error()));
    return std::move(*s->value);
  }
  // The other two alternatives returned above. std::get throws if the variant holds anything but
  // Refused.
  auto& refused = std::get<cloud_reply::Refused>(outcome);
  const auto status = static_cast<std::int64_t>(refused.status);
  if (!refused.body) {
    log::warn(kLogTarget, "云端 API 返回错误且响应体无法解析", {{"status", status}});
    return fail(wechat_error(kInternal, fmt::format("服务端返回 {} 且响应体无法解析", refused.status)));
  }
  // The log gets the status and the service's code; the service's message goes into the returned
  // error alone.
  log::warn(kLogTarget, "云端 API 返回错误", {{"status", status}, {"server_code", refused.body->code}});
  return fail(wechat_error(code_of_service(refused.body->code), std::move(refused.body->message)));
}

// The token is a parameter, not read here, so that the retry can pass the refreshed one.
Result<json, AppError> send_authorized(const Call& call, std::string_view token) {
  http_agent::Request request(call.method, call.url);
  request.set("Authorization", fmt::format("Bearer {}", token));
  if (call.body) {
    request.set("Content-Type", "application/json");
    request.body(call.body->dump());
  } else if (call.method == "POST") {
    // A POST without JSON gets an explicit empty body; other methods without JSON get none.
    request.body("");
  }
  return handle_response(shared_agent().call(std::move(request)));
}

// Sends at most twice. Just a refused token leads to the second attempt, whose outcome is returned
// as it is, even if the token is refused again, so there is no loop. When the refresh itself
// fails, its error replaces the first refusal. `call` is not consumed: send_authorized builds a
// new request from it each time.
Result<json, AppError> send_with_refresh(const Call& call) {
  const std::string token = TRY(access_token());
  auto outcome = send_authorized(call, token);
  if (outcome || !is_invalid_token(outcome.error())) return outcome;
  const std::string fresh = TRY(refresh_access_token(token));
  return send_authorized(call, fresh);
}

namespace {

Call call_of(std::string method, std::string_view path, std::optional<ordered_json> body = std::nullopt) {
  return Call{std::move(method), cloud_reply::endpoint(path), std::move(body)};
}

}  // namespace

Result<ServerBindQrcodeResponse, AppError> wechat_bind_request_qrcode() {
  const json value = TRY(send_with_refresh(call_of("POST", "/wechat/bind/qrcode")));
  return answer_as<ServerBindQrcodeResponse>(value, "解析绑定二维码响应失败：");
}

Result<ServerBindStatusResponse, AppError> wechat_bind_status() {
  const json value = TRY(send_with_refresh(call_of("GET", "/wechat/bind/status")));
  return answer_as<ServerBindStatusResponse>(value, "解析绑定状态响应失败：");
}

Result<ServerSubscribeStatusResponse, AppError> wechat_subscribe_status() {
  const json value = TRY(send_with_refresh(call_of("GET", "/wechat/subscribe/status")));
  return answer_as<ServerSubscribeStatusResponse>(value, "解析订阅授权状态响应失败：");
}

Result<std::string, AppError> wechat_subscribe_authorize() {
  const json value = TRY(send_with_refresh(call_of("POST", "/wechat/subscribe/authorize")));
  auto read = TRY(answer_as<ServerSubscribeAuthorizeResponse>(value, "解析订阅授权 URL 响应失败："));
  return std::move(read.authorization_url);
}

Result<void, AppError> wechat_unbind() {
  // The answer's value is dropped, but a refusal or transport error still returns through TRY.
  TRY(send_with_refresh(call_of("DELETE", "/wechat/bind")));
  return {};
}

Result<void, AppError> wechat_set_preferences(const std::vector<std::string>& categories) {
  ordered_json body;
  // An empty list is sent as an empty array, not as null or a missing key.
  body["categories"] = categories;
  TRY(send_with_refresh(call_of("PATCH", "/wechat/bind/preferences", std::move(body))));
  return {};
}

Result<void, AppError> wechat_notify_sync_event(const std::string& event_type,
                                                std::optional<std::uint32_t> conflict_count) {
  ordered_json body;
  // Without a count the key is sent as null, which keeps "no count" apart from a count of 0.
  body["conflict_count"] = conflict_count ? ordered_json(*conflict_count) : ordered_json(nullptr);
  body["event_type"] = event_type;
  TRY(send_with_refresh(call_of("POST", "/wechat/notify/me", std::move(body))));
  return {};
}

void register_wechat_commands(commands::Registry& registry) {
  using commands::Mode;
  registry.add("wechat_bind_request_qrcode", Mode::Async, {}, wechat_bind_request_qrcode);
  registry.add("wechat_bind_status", Mode::Async, {}, wechat_bind_status);
  registry.add("wechat_subscribe_status", Mode::Async, {}, wechat_subscribe_status);
  registry.add("wechat_subscribe_authorize", Mode::Async, {}, wechat_subscribe_authorize);
  registry.add("wechat_unbind", Mode::Async, {}, wechat_unbind);
  registry.add("wechat_set_preferences", Mode::Async, {"categories"},
               [](std::vector<std::string> categories) { return wechat_set_preferences(categories); });
  // The names stand in the order of the lambda's parameters; keep the two in step when adding one.
  registry.add("wechat_notify_sync_event", Mode::Async, {"event_type", "conflict_count"},
               [](std::string event_type, std::optional<std::uint32_t> conflict_count) {
                 return wechat_notify_sync_event(event_type, conflict_count);
               });
}

}  // namespace lorvix::wechat
