#include "app/auth/contribution.hpp"

#include <fmt/format.h>

#include "app/auth/cloud_reply.hpp"
#include "core/dedup.hpp"

namespace lorvix::contribution {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kInvalidRequest = "E-CONTRIB-INVALID-REQUEST";
constexpr std::string_view kInternal = "E-CONTRIB-INTERNAL";
constexpr cloud_reply::Family kFamily{"errors.contribution", "E-CONTRIB-NOT-LOGGED-IN", kInternal};

AppError contrib_error(std::string_view code, std::string detail) { return kFamily.error(code, std::move(detail)); }

template <class T>
Result<T, AppError> answer_as(const json& value, std::string_view prefix) {
  return cloud_reply::read_answer<T>(kFamily, value, prefix);
}

Result<json, AppError> exchange(http_agent::Request request, std::uint64_t timeout_secs, std::string_view token) {
  request.set("Authorization", fmt::format("Bearer {}", token));
  // A client of its own for every request.
  const http_agent::Agent agent = http_agent::configured_agent(timeout_secs, false);
  return handle_response(agent.call(std::move(request)));
}

http_agent::Request post_json(std::string_view path, const ordered_json& body) {
  auto request = http_agent::Request::post(cloud_reply::endpoint(path), body.dump());
  request.set("Content-Type", "application/json");
  return request;
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, RevokeTarget& out) {
  if (!v.get().is_object()) return fail(v.invalid_type("internally tagged enum RevokeTarget"));
  std::string kind;
  json_strict::ObjectReader tag(v, "internally tagged enum RevokeTarget");
  tag.required("kind", kind);
  TRY(tag.finish());
  if (kind == "all") {
    out = RevokeTarget{RevokeTarget::Kind::All, {}};
    return {};
  }
  if (kind != "single") return fail(v.error(json_strict::detail::unknown_variant(kind, {"single", "all"})));
  out.kind = RevokeTarget::Kind::Single;
  json_strict::ObjectReader r(v, "struct variant RevokeTarget::Single");
  r.required("contributionId", out.contribution_id);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerCreateResponse& out) {
  json_strict::ObjectReader r(v, "struct ServerCreateResponse");
  r.required("contribution_id", out.contribution_id).required("r2_key", out.r2_key).required("created", out.created);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerContributionSummary& out) {
  json_strict::ObjectReader r(v, "struct ServerContributionSummary");
  r.required("contribution_id", out.contribution_id)
      .required("question_hash", out.question_hash)
      .required("contributed_at", out.contributed_at)
      .optional("revoked_at", out.revoked_at)
      .optional("purge_completed_at", out.purge_completed_at);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ServerListResponse& out) {
  json_strict::ObjectReader r(v, "struct ServerListResponse");
  r.required("contributions", out.contributions).required("active_count", out.active_count);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, RevokePayload& out) {
  json_strict::ObjectReader r(v, "struct RevokePayload");
  r.required("revoked", out.revoked);
  return r.finish();
}

std::string question_hash(std::string_view body) { return dedup::content_hash(dedup::normalize_for_dedup(body)); }

Result<std::string, AppError> access_token() { return cloud_reply::access_token(kFamily); }

Result<json, AppError> handle_response(Result<http_agent::Response, http_agent::Error> exchange) {
  auto outcome = cloud_reply::sort(std::move(exchange));
  if (auto* t = std::get_if<cloud_reply::Transport>(&outcome))
    return fail(contrib_error(kInternal, "网络请求失败: " + t->text));
  if (auto* s = std::get_if<cloud_reply::Success>(&outcome)) {
    if (!s->value) return fail(contrib_error(kInternal, "响应体反序列化失败: " + s->value.error()));
    return std::move(*s->value);
  }
  auto& refused = std::get<cloud_reply::Refused>(outcome);
  if (!refused.body) return fail(contrib_error(kInternal, fmt::format("服务端返回 {} 且响应体无法解析", refused.status)));
  const std::string& code = refused.body->code;
  const std::string_view mapped = code == "invalid_request"       ? kInvalidRequest
                                  : code == "invalid_logto_token" ? std::string_view("E-CONTRIB-INVALID-LOGTO-TOKEN")
                                                                  : kInternal;
  return fail(contrib_error(mapped, std::move(refused.body->message)));
}

void to_json(ordered_json& j, const ServerCreateResponse& r) {
  j = ordered_json::object();
  j["contributionId"] = r.contribution_id;
  j["r2Key"] = r.r2_key;
  j["created"] = r.created;
}

void to_json(ordered_json& j, const ServerContributionSummary& c) {
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(nullptr); };
  j = ordered_json::object();
  j["contributionId"] = c.contribution_id;
  j["questionHash"] = c.question_hash;
  j["contributedAt"] = c.contributed_at;
  j["revokedAt"] = text_or_null(c.revoked_at);
  j["purgeCompletedAt"] = text_or_null(c.purge_completed_at);
}

void to_json(ordered_json& j, const ServerListResponse& r) {
  j = ordered_json::object();
  j["contributions"] = r.contributions;
  j["activeCount"] = r.active_count;
}

void to_json(ordered_json& j, const RevokePayload& r) { j = ordered_json{{"revoked", r.revoked}}; }

Result<ServerCreateResponse, AppError> contribution_create(const json& content) {
  const std::string token = TRY(access_token());  // before the content is looked at
  const auto body = content.is_object() ? content.find("body") : content.end();
  if (!content.is_object() || body == content.end() || !body->is_string())
    return fail(contrib_error(kInvalidRequest, "content.body 缺失或不是字符串"));
  ordered_json request;
  request["content"] = content;
  request["question_hash"] = question_hash(body->get_ref<const std::string&>());
  const json value = TRY(exchange(post_json("/contributions", request), 30, token));
  return answer_as<ServerCreateResponse>(value, "解析创建响应失败：");
}

Result<ServerListResponse, AppError> contribution_list() {
  const std::string token = TRY(access_token());
  const json value = TRY(exchange(http_agent::Request::get(cloud_reply::endpoint("/contributions")), 15, token));
  return answer_as<ServerListResponse>(value, "解析列表响应失败：");
}

Result<RevokePayload, AppError> contribution_revoke(const RevokeTarget& target) {
  const std::string token = TRY(access_token());
  ordered_json body;
  if (target.kind == RevokeTarget::Kind::Single) body["contribution_id"] = target.contribution_id;
  else body["revoke_all"] = true;
  const json value = TRY(exchange(post_json("/contributions/revoke", body), 15, token));
  return answer_as<RevokePayload>(value, "解析撤销响应失败：");
}

void register_contribution_commands(commands::Registry& registry) {
  using commands::Mode;
  registry.add("contribution_create", Mode::Async, {"content"}, [](json content) { return contribution_create(content); });
  registry.add("contribution_list", Mode::Async, {}, contribution_list);
  registry.add("contribution_revoke", Mode::Async, {"target"},
               [](RevokeTarget target) { return contribution_revoke(target); });
}

}  // namespace lorvix::contribution
