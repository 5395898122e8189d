/*
 * Fetches the desktop configuration from the web service, reads it strictly and offers it as the
 * command admin_config_fetch. The command runs fetch_admin_config on the blocking pool; that calls
 * fetch, logs a failure or compares the client version with the published floor, and hands the
 * result back. Errors travel as FetchError, whose kind records which stage failed, until
 * to_app_error turns them into the codes that the interface sees. The read_value functions define
 * what is accepted from the service, and to_json_value defines what is passed on.
 */
#include "app/auth/admin_config.hpp"

#include <stdlib.h>

#include <exception>

#include "app/auth/cloud_api.hpp"
#include "app/auth/cloud_reply.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/logging/log.hpp"
#include "app/sync_shared/client_version.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::admin_config {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::admin_config";

// Writes an absent value as null, so the key is still there for the reader.
ordered_json or_null(const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// Logs a client below the published floor; any text that is no triple compares nothing.
void check_floor(const std::string& floor_text) {
  namespace cv = cloud_sync::client_version;
  // The client value carries the prefix "desktop/", the floor is a bare triple. With client 1.3.9
  // and floor 1.4.0 the warning is logged; with equal versions it is not.
  auto client = cv::parse_triple(http_agent::lorvix_client_value(cloud_api::app_version()), "desktop/");
  auto floor = cv::parse_triple(floor_text, "");
  if (client && floor && *client < *floor)
    log::warn(kLogTarget, "[admin-config] 本机客户端版本低于服务端同步下限 " + floor_text + "，云端同步将返回 426");
}

FetchError unreadable(std::string reason) { return FetchError{FetchError::Kind::Body, "解析桌面端配置失败：" + reason}; }

// The agent's failure of the request itself, its kind kept.
FetchError not_fetched(const http_agent::Error& e) {
  using Kind = FetchError::Kind;
  // Network is the default, and a transport failure keeps it.
  Kind kind = Kind::Network;
  switch (e.kind) {
    case http_agent::ErrorKind::timeout: kind = Kind::Timeout; break;
    case http_agent::ErrorKind::status: kind = Kind::Status; break;
    // Invalid data means that something arrived but could not be used, so it counts as a body
    // failure and not as a network one.
    case http_agent::ErrorKind::io: kind = e.io == http_agent::IoKind::invalid_data ? Kind::Body : Kind::Network; break;
    case http_agent::ErrorKind::transport: break;
  }
  return FetchError{kind, "拉取桌面端配置失败：" + e.message};
}

Result<AdminConfig, FetchError> fetch() {
  const auto agent = http_agent::configured_agent(5, true);
  auto request = http_agent::Request::get(config_url());
  request.with_lorvix_client();
  auto response = agent.call(std::move(request));
  if (!response) return fail(not_fetched(response.error()));
  // From here on each failure is reported as Body, even when the connection breaks while the text
  // is being read. The read is bounded by kMaxStringBody.
  auto text = std::move(*response).into_reader().read_to_string(http_agent::kMaxStringBody);
  if (!text) return fail(unreadable(text.error().message));
  auto envelope = json_strict::read<Envelope>(*text);
  if (!envelope) return fail(unreadable(envelope.error().text()));
  // The envelope is a local that ends here, so its content is moved out instead of copied.
  return std::move(envelope->data);
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, AdminConfigQuestionType& out) {
  json_strict::ObjectReader r(v, "struct AdminConfigQuestionType");
  // Only the name must be present; a type without level or sortOrder is still valid.
  r.required("name", out.name).optional("level", out.level).optional("sortOrder", out.sort_order);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, AdminConfigPresetSubject& out) {
  json_strict::ObjectReader r(v, "struct AdminConfigPresetSubject");
  r.required("title", out.title).optional("category", out.category);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, AdminConfig& out) {
  json_strict::ObjectReader r(v, "struct AdminConfig");
  // No member is required, so an empty object is a valid configuration.
  r.optional("questionTypes", out.question_types)
      .optional("presetSubjects", out.preset_subjects)
      .optional("syncProtocolVersion", out.sync_protocol_version)
      .optional("minSupportedVersion", out.min_supported_version);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, Envelope& out) {
  json_strict::ObjectReader r(v, "struct Envelope");
  r.optional("data", out.data);
  return r.finish();
}

// Always writes all four keys, in this order. A question type that has only the name "essay"
// becomes {"name":"essay","level":null,"sortOrder":null}.
ordered_json to_json_value(const AdminConfig& config) {
  ordered_json types = ordered_json::array();
  for (const auto& t : config.question_types) {
    ordered_json item;
    item["name"] = t.name;
    item["level"] = or_null(t.level);
    item["sortOrder"] = or_null(t.sort_order);
    types.push_back(std::move(item));
  }
  ordered_json subjects = ordered_json::array();
  for (const auto& s : config.preset_subjects) {
    ordered_json item;
    item["title"] = s.title;
    item["category"] = or_null(s.category);
    subjects.push_back(std::move(item));
  }
  ordered_json j;
  j["questionTypes"] = std::move(types);
  j["presetSubjects"] = std::move(subjects);
  j["syncProtocolVersion"] = or_null(config.sync_protocol_version);
  j["minSupportedVersion"] = or_null(config.min_supported_version);
  return j;
}

// The hook by which the JSON library converts an AdminConfig on its own, for instance in a
// command's reply.
void to_json(ordered_json& j, const AdminConfig& config) { j = to_json_value(config); }

std::string config_url() {
  std::string base(cloud_api::kWebOrigin);
  // The environment variable replaces the built-in origin only if it is valid UTF-8. It is read at
  // each call, and the text is copied into base at once.
  if (const char* set = ::getenv("LORVIX_WEB_BASE"); set && utf8::is_valid(set)) base = set;
  return cloud_reply::join(base, "/api/desktop-config");
}

// Timeout and Network get codes of their own; a refused status and an unreadable body share the
// general io error. The text is moved along unchanged in each case.
AppError to_app_error(FetchError e) {
  switch (e.kind) {
    case FetchError::Kind::Timeout:
      return AppError::command("E-CMD-ADMIN-CONFIG-TIMEOUT", "errors.adminConfig.timeout", std::move(e.text));
    case FetchError::Kind::Network:
      return AppError::command("E-CMD-ADMIN-CONFIG-NETWORK", "errors.adminConfig.network", std::move(e.text));
    case FetchError::Kind::Status:
    case FetchError::Kind::Body:
      break;
  }
  return AppError::io(std::move(e.text));
}

Result<AdminConfig, FetchError> fetch_admin_config() {
  auto config = fetch();
  if (!config) {
    log::warn(kLogTarget, "[admin-config] 启动配置拉取失败：" + config.error().text + "，回落本地缓存/内置默认值");
    // The error goes back to the caller as it is; this function itself loads no cached or default
    // values.
    return config;
  }
  // The floor only leads to a warning: the configuration is returned even if the client is too
  // old.
  if (config->min_supported_version) check_floor(*config->min_supported_version);
  return config;
}

namespace {

// The fetch on the blocking pool (in place on a pool worker already); a task
// that ends without a result is the join error.
Result<AdminConfig, AppError> fetch_on_pool(runtime::Runtime& rt) {
  // Catches exceptions inside the task, so the in-place run and the pool run report them as the
  // same error value.
  auto guarded = []() -> Result<AdminConfig, AppError> {
    try {
      return as_app_error(fetch_admin_config());
    } catch (const std::exception& e) {
      return fail(AppError::io(std::string("admin_config_fetch join error: ") + e.what()));
    }
  };
  // A pool worker runs the fetch itself. If it queued a task and waited, workers waiting on each
  // other could use up the pool and none would finish.
  if (runtime::Runtime::on_worker_thread()) return guarded();
  auto future = rt.run_blocking(guarded);
  // No future means that the runtime did not take the task, so there is nothing to wait for.
  if (!future) return fail(AppError::io("admin_config_fetch join error: runtime is shutting down"));
  // Blocks the calling thread until the fetch has ended.
  return future->get();
}

}  // namespace

void register_admin_config_commands(commands::Registry& registry) {
  // The empty list declares no named arguments; the handler takes the application handle itself
  // and gets the runtime from its states.
  registry.add("admin_config_fetch", commands::Mode::Async, {},
               [](commands::AppHandle& app) -> Result<AdminConfig, AppError> {
                 return fetch_on_pool(commands::ensure_runtime(app.states));
               });
}

}  // namespace lorvix::admin_config
