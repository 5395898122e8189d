/*
 * Sends a record of each AI call it is given to the cloud service and fetches such records back
 * for administrators. Both directions read the access token afresh, build their address from the
 * configured base and send the token as a bearer header. They differ in how they fail: an upload
 * returns nothing and at most logs a warning, so it cannot disturb the AI call it describes, while
 * a query hands its error to the caller. Uploaded records get a fresh random id, and fetched ones
 * are accepted only with an id shaped like a UUID.
 */
#include "app/ai/remote_log.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/auth/cloud_api.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/base/os/random.hpp"
#include "app/logging/entry.hpp"
#include "app/logging/log.hpp"
#include "app/storage/app_config.hpp"
#include "core/base/url.hpp"
#include "core/base/utf8.hpp"
#include "core/base/uuid.hpp"

namespace lorvix::ai::remote_log {

namespace {

constexpr std::string_view kTarget = "ai::remote_log";
constexpr std::uint64_t kUploadTimeoutSecs = 3;
constexpr std::uint64_t kQueryTimeoutSecs = 10;

// None when signed out or when the credentials were cleared in this process.
Result<std::optional<std::string>> access_token() { return auth::read_token_direct(auth::kAccessAccount); }

// A null reply stands for a call without a result: tokens and cost become 0, while status, error
// code and output still come from the caller. The purpose is a parameter of its own and may differ
// from the request's.
nlohmann::ordered_json record(const types::CallRequest& request, const types::CallResponse* reply,
                              std::string_view status, std::string_view error_code, std::string_view output,
                              std::string_view purpose, std::string id) {
  // JSON has no form for infinity or NaN, so a cost that is not finite is written below as an
  // explicit null.
  const double cost = reply ? reply->cost_cny : 0.0;
  return nlohmann::ordered_json{
      {"id", std::move(id)},
      {"ts", logging::entry::format_rfc3339_utc(std::chrono::system_clock::now())},
      {"provider", request.provider.ident()},
      {"model", request.model},
      {"purpose", purpose},
      {"qid_hash", request.qid_hash.value_or("")},
      {"prompt", request.prompt},
      {"response", output},
      {"input_tokens", reply ? reply->usage.input_tokens : 0u},
      {"output_tokens", reply ? reply->usage.output_tokens : 0u},
      {"cost_cny", std::isfinite(cost) ? nlohmann::ordered_json(cost) : nlohmann::ordered_json(nullptr)},
      {"status", status},
      {"error_code", error_code},
  };
}

void warn_upload(std::string_view why) {
  lorvix::log::warn(kTarget, fmt::format("[ai::remote_log] 上传管理员审计日志失败：{}", why));
}

// Bytes that are not valid UTF-8 are replaced with U+FFFD. The default handler would throw, and a
// model's broken output would then escape from the upload as an exception.
std::string dump_lossy(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AdminAiLogEntry& e) {
  j = nlohmann::ordered_json{
      {"id", e.id},
      {"user_id", e.user_id},
      {"ts", e.ts},
      {"provider", e.provider},
      {"model", e.model},
      {"purpose", e.purpose},
      {"qid_hash", e.qid_hash},
      {"prompt", e.prompt},
      {"response", e.response},
      {"input_tokens", e.input_tokens},
      {"output_tokens", e.output_tokens},
      {"cost_cny", e.cost_cny},
      {"status", e.status},
      {"error_code", e.error_code},
  };
}

namespace {

// Accepts the 8-4-4-4-12 layout: 32 hex digits of either case with hyphens at offsets 8, 13, 18
// and 23. Version and variant digits are not examined.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      // The cast above is needed because std::isxdigit is undefined for negative values, which a
      // plain char can hold for non-ASCII bytes.
      return false;
    }
  }
  return true;
}

// Reads a plain string first, then checks its shape and lowers its letters, so ids that differ
// only in case come out equal.
json_strict::ReadResult<> read_uuid(const json_strict::Value& v, std::string& out) {
  TRY(json_strict::read_value(v, out));
  if (!is_uuid_text(out)) return fail(v.invalid_value("a UUID"));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {};
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, AdminAiLogEntry& out) {
  json_strict::ObjectReader r(v, "struct AdminAiLogEntry");
  // The id is the one field with a reader of its own; the rest use the overload for their type.
  r.required("id", out.id, read_uuid);
  r.required("user_id", out.user_id);
  r.required("ts", out.ts);
  r.required("provider", out.provider);
  r.required("model", out.model);
  r.required("purpose", out.purpose);
  r.required("qid_hash", out.qid_hash);
  r.required("prompt", out.prompt);
  r.required("response", out.response);
  // Token counts may be missing from a stored record and then keep the defaults of the entry.
  r.optional("input_tokens", out.input_tokens);
  r.optional("output_tokens", out.output_tokens);
  r.required("cost_cny", out.cost_cny);
  r.required("status", out.status);
  r.required("error_code", out.error_code);
  return r.finish();
}

std::string token_service() { return auth::token_service(); }

// Fails only when the system's random source does; there is no fallback to a weaker id.
Result<std::string, CodedError> new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (auto r = os::random_bytes(b); !r) return fail(CodedError::plain(std::move(r).error().message));
  return uuid::v4_text(b);
}

// Form encoding works byte by byte: a space becomes "+", and other bytes outside the kept set
// become "%" and two upper-case hex digits. "a b&中" gives "a+b%26%E4%B8%AD".
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Slashes at the end of the base are removed, so the path must bring its own: a base ending in
// "/api//" and "/ai/logs" join as "/api/ai/logs".
std::string cloud_url(std::string_view path) {
  std::string base = cloud_api::api_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

void upload_with_purpose(const types::CallRequest& request, const types::CallResponse* reply,
                         std::string_view status, std::string_view error_code, std::string_view output,
                         std::string_view purpose) {
  auto token = access_token();
  if (!token) {
    lorvix::log::warn(kTarget, fmt::format("[ai::remote_log] 读取 access token 失败：{}", token.error()));
    return;
  }
  // Being signed out is a normal state and ends the upload silently, whereas a failed token read
  // above leaves a warning.
  if (!*token) return;
  // Without an id there is no record to send.
  auto id = new_uuid_v4();
  if (!id) return warn_upload(id.error().text());
  const auto body = record(request, reply, status, error_code, output, purpose, std::move(*id));
  auto req = http_agent::Request::post(cloud_url("/ai/logs"), dump_lossy(body));
  req.set("Authorization", "Bearer " + **token).set("Content-Type", "application/json");
  // The timeout bounds how long a slow log service can hold up the caller. The reply's content is
  // not read.
  auto sent = http_agent::configured_agent(kUploadTimeoutSecs, true).call(std::move(req));
  if (!sent) warn_upload(sent.error().message);
}

Result<std::vector<AdminAiLogEntry>, CodedError> admin_logs_query(const AdminQuery& query) {
  auto token = access_token();
  if (!token) return fail(CodedError::plain(fmt::format("读取 access token 失败：{}", token.error())));
  // Unlike in the upload, a missing sign-in is an error here, because the caller is waiting for a
  // list.
  if (!*token) return fail(CodedError::plain("尚未登录"));

  std::string url = cloud_url("/admin/ai-logs");
  // Parsed only to confirm that there is a host and to learn whether the address already has a
  // query; the request uses the text in url.
  auto parsed = url::parse(url);
  if (!parsed || !parsed->host) return fail(CodedError::plain("管理员日志 endpoint 无效：invalid URL"));
  std::vector<std::string> params;
  auto add_text = [&](std::string_view name, const std::optional<std::string>& value) {
    // Blank filters are left out. Trimming serves the test alone, so a kept value is encoded with
    // its outer spaces.
    if (value && !utf8::trim(*value).empty()) params.push_back(fmt::format("{}={}", name, form_encode(*value)));
  };
  add_text("user_id", query.user_id);
  add_text("provider", query.provider);
  add_text("status", query.status);
  params.push_back(fmt::format("offset={}", std::max<std::int64_t>(query.offset.value_or(0), 0)));
  // The limit is 100 when absent and otherwise held between 1 and 500, so 0 becomes 1 and 9999
  // becomes 500. The offset above is 0 when absent or negative.
  params.push_back(fmt::format("limit={}", std::clamp<std::int64_t>(query.limit.value_or(100), 1, 500)));
  // Picks the joiner: "?" when there is no query, nothing when the address already ends in a bare
  // "?", and "&" after an existing parameter. Offset and limit are pushed unconditionally, so the
  // list is not empty.
  url += parsed->query ? (parsed->query->empty() ? "" : "&") : "?";
  url += fmt::format("{}", fmt::join(params, "&"));

  auto req = http_agent::Request::get(std::move(url));
  req.set("Authorization", "Bearer " + **token);
  auto response = http_agent::configured_agent(kQueryTimeoutSecs, true).call(std::move(req));
  if (!response) return fail(CodedError::plain(fmt::format("查询管理员日志失败：{}", response.error().message)));
  // The transfer can still fail after the headers have arrived, so reading the body has its own
  // check with the same message prefix.
  auto body = std::move(*response).into_string();
  if (!body) return fail(CodedError::plain(fmt::format("查询管理员日志失败：{}", body.error().message)));
  auto records = json_strict::read<std::vector<AdminAiLogEntry>>(*body);
  if (!records) return fail(CodedError::plain(fmt::format("解析管理员日志失败：{}", records.error())));
  return std::move(*records);
}

}  // namespace lorvix::ai::remote_log
