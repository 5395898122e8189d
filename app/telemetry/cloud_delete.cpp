/*
 * Withdraws analytics consent in one pass and turns the result into the reply for the interface.
 * do_revoke gathers the identifiers to delete, switches capture off, empties the queue, sends
 * request_delete for one identifier after another, then clears the history, saves the failed
 * identifiers for the next revocation and drops the salt. usable_base decides beforehand whether
 * requests can be sent at all, and read_value checks the shape of a reply. The identifier has to
 * be read at the start, because the last steps remove the salt and the cached value.
 */
#include "app/telemetry/cloud_delete.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/base/net/http_agent.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/telemetry/consent.hpp"
#include "app/telemetry/pending_delete.hpp"
#include "core/base/url.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::telemetry::cloud_delete {

// Absent fields keep their defaults, so "{}" is accepted; a field of the wrong type or one given
// twice makes finish return the error.
json_strict::ReadResult<> read_value(const json_strict::Value& v, CloudDeleteResponse& out) {
  json_strict::ObjectReader r(v, "struct CloudDeleteResponse");
  r.optional("persons_deleted", out.persons_deleted);
  r.optional("events_queued_for_deletion", out.events_queued_for_deletion);
  r.optional("recordings_queued_for_deletion", out.recordings_queued_for_deletion);
  return r.finish();
}

std::optional<std::string> usable_base(std::string_view base) {
  std::string b(utf8::trim(base));
  while (b.ends_with('/')) b.pop_back();
  auto url = url::parse(b);
  if (!url || url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty())
    return std::nullopt;
  // request_delete appends "/delete" to the base, so a base ending in "/api" is refused, while one
  // ending in "//" has lost its slashes above and passes.
  if ((!url->path.empty() && url->path != "/") || url->query || url->fragment) return std::nullopt;
  return b;
}

Result<CloudDeleteResponse, Error> request_delete(const std::string& base, const std::string& token,
                                           const std::string& distinct_id) {
  // A client of its own for each request, as the service is called rarely.
  http_agent::Agent client(http_agent::Options{.timeout = std::chrono::seconds(10),
                                               .connect_timeout = true,
                                               .status_as_error = true,
                                               .https_only = true,
                                               .env_proxy = true,
                                               .guard = std::nullopt});
  auto request = http_agent::Request::post(base + "/delete", nlohmann::json{{"distinct_id", distinct_id}}.dump());
  request.set("Content-Type", "application/json");
  request.set("Authorization", "Bearer " + token);
  auto response = client.call(std::move(request));
  if (!response) return fail(Error{.kind = Error::Kind::request, .detail = response.error().message});
  // A 204 passes this check but fails below, because an empty body isn't JSON.
  if (response->status() < 200 || response->status() >= 300)
    return fail(Error{.kind = Error::Kind::status, .status = response->status()});
  auto body = std::move(*response).into_string();
  if (!body) return fail(Error{.kind = Error::Kind::read_reply, .detail = body.error().message});
  auto doc = json_strict::Document::parse(*body);
  if (!doc) return fail(Error{.kind = Error::Kind::read_reply, .detail = doc.error().text()});
  CloudDeleteResponse out;
  if (auto r = read_value(doc->root(), out); !r)
    return fail(Error{.kind = Error::Kind::parse_reply, .detail = r.error().text()});
  return out;
}

}  // namespace lorvix::telemetry::cloud_delete

namespace lorvix::telemetry::state {

nlohmann::ordered_json to_json_value(const RevokeOutcome& o) {
  return nlohmann::ordered_json{{"cloud_deleted", o.cloud_deleted},
                                {"cloud_async", o.cloud_async},
                                {"local_cleared", o.local_cleared},
                                {"cloud_error", o.cloud_error ? nlohmann::ordered_json(*o.cloud_error) : nullptr}};
}

void to_json(nlohmann::ordered_json& j, const RevokeOutcome& outcome) { j = to_json_value(outcome); }

// Doesn't take consent_turn itself; telemetry_clear_cloud holds it around the call.
RevokeOutcome do_revoke(TelemetryState& state) {
  const std::optional<std::string> base = cloud_delete::usable_base(state.deletion.base);
  const std::string token(utf8::trim(state.deletion.token));

  const std::string current = state.distinct_id();
  std::vector<std::string> pending = state.config_dir ? pending_delete::load(*state.config_dir)
                                                      : std::vector<std::string>{};
  // The current identifier goes first and isn't listed twice: current a with pending b gives a, b,
  // while pending b, a stays as it is.
  if (!current.empty() && std::find(pending.begin(), pending.end(), current) == pending.end())
    pending.insert(pending.begin(), current);

  (void)keyring_backend::set_password(state.keychain_service, consent::kAccount, "false");
  // Consent is withdrawn before the requests go out, so events sent while the service is slow are
  // dropped and not queued under an identifier being deleted.
  state.consent.store(kConsentDenied);
  state.settle_captures();
  (void)state.queue.lock_or_recover()->clear_all();

  RevokeOutcome outcome;
  std::vector<std::string> remaining;
  if (!base || token.empty()) {
    remaining = pending;
    outcome.cloud_error = !base ? "未配置云端清除 API（LORVIX_TELEMETRY_DELETE_API_BASE 缺失）"
                                : "未配置云端清除 token（LORVIX_TELEMETRY_DELETE_TOKEN 缺失）";
  } else if (pending.empty()) {
    outcome.cloud_error = "distinct_id 为空，无法定位云端数据";
  } else {
    // Starts true and falls at the first failure, but the loop goes on: of a, b, c with b failing,
    // a and c are deleted, b remains, and the reported error is b's.
    outcome.cloud_deleted = true;
    for (const auto& id : pending) {
      auto r = cloud_delete::request_delete(*base, token, id);
      if (r) continue;
      remaining.push_back(id);
      if (!outcome.cloud_error) outcome.cloud_error = r.error().text();
      outcome.cloud_deleted = false;
    }
  }

  (void)state.history.lock_or_recover()->clear_all();

  if (state.config_dir) {
    // Called with an empty list too, which removes the file. A failed save is reported just when
    // identifiers remain that the next revocation would need.
    auto saved = pending_delete::save(*state.config_dir, remaining);
    if (!saved && !remaining.empty()) {
      std::string note = fmt::format("待删除标识落盘失败{}，旧云端数据的删除线索可能丢失", saved.error().parenthesized());
      outcome.cloud_error = outcome.cloud_error ? *outcome.cloud_error + "；" + note : note;
    }
  }

  (void)keyring_backend::delete_password(state.keychain_service, kSaltAccount);
  // Reset after the salt is gone; the other way round, a distinct_id call in between could cache
  // the old identifier again.
  state.distinct_id_cache.lock_or_recover()->reset();
  return outcome;
}

}  // namespace lorvix::telemetry::state
