/*
 * Carries out the interface's REST API commands and registers them by name. Tokens are kept in a
 * store in the application's config folder, while the running server is an optional handle in
 * HttpApiServerState, empty when none is held. Start, stop and rebind take the handle out under
 * its lock, then stop and join the old server before another may start. A failing step returns its
 * AppError at once through TRY, so what was saved before it stays saved unless the method itself
 * undoes it.
 */
#include "app/http_api/commands.hpp"

#include "app/base/os/clock.hpp"
#include "app/commands/registry.hpp"
#include "app/http_api/log.hpp"
#include "app/logging/log.hpp"
#include "app/storage/app_config.hpp"
#include "app/storage/sync_util.hpp"
#include "app/telemetry_events/event_sink.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::http_api::commands {

namespace {

// A path may hold bytes that are not UTF-8, which the JSON writer would refuse, so the text is
// made valid here.
RestApiServerInfo info_of(const server::RestApiServerHandle& handle) {
  return RestApiServerInfo{handle.addr(), utf8::to_valid_lossy(handle.lib_path().string())};
}

// settings.port may be empty; the system then chooses a port, and the handle's port() tells which.
Result<server::RestApiServerHandle, AppError> start_from(runtime::Runtime& runtime, const std::string& lib_path,
                                                         const std::filesystem::path& config_dir,
                                                         const RestApiSettings& settings) {
  return as_app_error(server::start(lib_path, config_dir, settings.bind, settings.port, runtime));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RestApiServerInfo& info) {
  j = nlohmann::ordered_json{{"addr", info.addr}, {"lib_path", info.lib_path}};
}

void to_json(nlohmann::ordered_json& j, const CreatedToken& c) {
  j = nlohmann::ordered_json{{"id", c.id}, {"name", c.name}, {"scope", c.scope}, {"token", c.token}};
}

// Does not fail: a load error is logged and defaults are returned. Commands that change settings
// load them on their own and stop on an error, so these defaults do not overwrite the stored
// values.
RestApiSettings http_api_get_settings() {
  auto loaded = RestApiSettings::load();
  if (loaded) return std::move(*loaded);
  lorvix::log::warn("http_api::settings", "[http_api::settings] 读设置失败，UI 层用默认渲染：" + loaded.error().text());
  return RestApiSettings{};
}

Result<RestApiSettings, AppError> http_api_set_enabled(HttpApiServerState& state, bool enabled) {
  RestApiSettings settings = TRY(as_app_error(RestApiSettings::load()));
  settings.enabled = enabled;
  // The time is set only while still empty, so switching off and on again keeps the first one.
  if (enabled && !settings.enabled_at) settings.enabled_at = os::now_rfc3339();
  TRY(as_app_error(RestApiSettings::save(settings)));
  // Saving comes before stopping: if the stop fails, the stored setting is already off and
  // http_api_start refuses a new start.
  if (!enabled) TRY(http_api_stop_inner(state));
  return settings;
}

Result<RestApiServerInfo, AppError> http_api_start(runtime::Runtime& runtime, HttpApiServerState& state,
                                                   const std::string& lib_path) {
  const auto config_dir = TRY(as_app_error(app_config::dir()));
  const RestApiSettings settings = TRY(as_app_error(RestApiSettings::load()));
  // Checked before the handle is touched, so a refused start leaves a running server alone.
  if (!settings.enabled) {
    return fail(AppError::command("E-CMD-IFACE-NOT_ENABLED", "errors.http_api.not_enabled", "REST API 未启用同意开关"));
  }
  // The exchange below empties the state at once, so no handle of a stopped server stays behind if
  // a later step fails. Joining before the new start lets the old server release a port that both
  // may use.
  auto guard = TRY(sync_util::lock_or_report(state.handle));
  // A second start restarts the server, also for another library.
  if (auto held = std::exchange(*guard, std::nullopt)) held->stop_and_join();
  auto started = TRY(start_from(runtime, lib_path, config_dir, settings));
  if (!settings.port) {
    // Later starts bind the port the system chose. If it cannot be saved the
    // new server is dropped, which stops it without waiting.
    TRY(as_app_error(RestApiSettings::set_port(started.port())));
  }
  // Taken before the move below, which leaves `started` without its server.
  RestApiServerInfo info = info_of(started);
  *guard = std::move(started);
  return info;
}

Result<void, AppError> http_api_stop_inner(HttpApiServerState& state) {
  auto guard = TRY(sync_util::lock_or_report(state.handle));
  // Stopping with no server held succeeds, so the call can be repeated.
  if (auto held = std::exchange(*guard, std::nullopt)) held->stop_and_join();
  return {};
}

Result<std::optional<RestApiServerInfo>, AppError> http_api_status(HttpApiServerState& state) {
  // Having no server is a success with an empty value. A server that ended by itself keeps its
  // handle here until the next start, stop or rebind takes it out and joins it.
  auto guard = TRY(sync_util::lock_or_report(state.handle));
  // A server whose accept loop gave up by itself no longer serves.
  if (!*guard || !(*guard)->is_running()) return std::optional<RestApiServerInfo>();
  return std::optional<RestApiServerInfo>(info_of(**guard));
}

Result<RestApiSettings, AppError> http_api_set_bind(runtime::Runtime& runtime, HttpApiServerState& state,
                                                    const std::string& lib_path, const std::string& bind,
                                                    const std::optional<std::string>& confirm_word) {
  const auto config_dir = TRY(as_app_error(app_config::dir()));
  const RestApiSettings old = TRY(as_app_error(RestApiSettings::load()));
  // The new address is saved even when no server is held, and the next start uses it. `old` is
  // kept for the way back.
  const RestApiSettings updated = TRY(as_app_error(RestApiSettings::set_bind(bind, confirm_word)));
  auto guard = TRY(sync_util::lock_or_report(state.handle));
  auto held = std::exchange(*guard, std::nullopt);
  if (!held) return updated;
  // The old server must be gone before the new one binds: with the same port, a loopback and a
  // wildcard address would still collide.
  held->stop_and_join();
  auto started = start_from(runtime, lib_path, config_dir, updated);
  if (started) {
    *guard = std::move(*started);
    return updated;
  }
  // Back to the old address, with the server there again when it starts.
  if (auto restored = RestApiSettings::set_bind(old.bind, std::string(mcp::consent::kConfirmWord))) {
    // If this start fails too, the state stays empty and no server runs.
    if (auto again = start_from(runtime, lib_path, config_dir, *restored)) *guard = std::move(*again);
  }
  // The caller gets the error of the first start even when the old server is back.
  return fail(std::move(started).error());
}

Result<CreatedToken, AppError> http_api_create_token(const std::string& name, const std::string& scope_text) {
  const auto scope = tokens::parse_scope(scope_text);
  if (!scope) {
    return fail(
        AppError::command("E-CMD-IFACE-BAD_SCOPE", "errors.http_api.bad_scope", "scope 必须是 read 或 read_write"));
  }
  const auto config_dir = TRY(as_app_error(app_config::dir()));
  auto store = TRY(as_app_error(tokens::TokenStore::open(config_dir)));
  std::string token = TRY(as_app_error(tokens::generate_token()));
  // Only the digest goes to the store. The plain token leaves in the returned value alone, and the
  // event below carries just the name and scope.
  const std::int64_t id =
      TRY(as_app_error(store.create(name, tokens::token_digest(token), *scope, os::now_rfc3339())));
  telemetry::record_interface_event_json("http.token_issued",
                                         nlohmann::json{{"name", name}, {"scope", tokens::scope_text(*scope)}});
  return CreatedToken{id, name, std::string(tokens::scope_text(*scope)), std::move(token)};
}

Result<std::vector<tokens::TokenRecord>, AppError> http_api_list_tokens() {
  const auto config_dir = TRY(as_app_error(app_config::dir()));
  auto store = TRY(as_app_error(tokens::TokenStore::open(config_dir)));
  return as_app_error(store.list());
}

Result<void, AppError> http_api_revoke_token(std::int64_t id) {
  const auto config_dir = TRY(as_app_error(app_config::dir()));
  auto store = TRY(as_app_error(tokens::TokenStore::open(config_dir)));
  TRY(as_app_error(store.revoke(id, os::now_rfc3339())));
  telemetry::record_interface_event_json("http.token_revoked", nlohmann::json{{"token_id", id}});
  return {};
}

Result<std::uint64_t, AppError> http_api_call_count(const std::string& lib_path) {
  // Flushing comes first so that calls still pending are in the count.
  log::HttpApiCallLog::flush_pending(lib_path);
  auto log = TRY(as_app_error(log::HttpApiCallLog::open(lib_path)));
  return as_app_error(log.count());
}

}  // namespace lorvix::http_api::commands

namespace lorvix::commands {

void register_http_api_commands(Registry& registry) {
  using namespace http_api::commands;
  using Settings = Result<RestApiSettings, AppError>;
  // The names cover the state and the caller's arguments, in the order the handler takes them;
  // AppHandle is not listed. Several handlers accept lib_path and ignore it, since the settings
  // and tokens they work on are not looked up by library.
  registry.add("http_api_get_settings", Mode::Sync, {"lib_path"}, [](std::string) { return http_api_get_settings(); });
  registry.add("http_api_set_enabled", Mode::Sync, {"state", "lib_path", "enabled"},
               [](HttpApiServerState& state, std::string, bool enabled) -> Settings {
                 return http_api_set_enabled(state, enabled);
               });
  registry.add("http_api_start", Mode::Sync, {"state", "lib_path"},
               [](AppHandle& app, HttpApiServerState& state, std::string lib_path) {
                 return http_api_start(ensure_runtime(app.states), state, lib_path);
               });
  registry.add("http_api_stop", Mode::Sync, {"state"},
               [](HttpApiServerState& state) { return http_api_stop_inner(state); });
  registry.add("http_api_status", Mode::Sync, {"state"}, http_api_status);
  registry.add("http_api_set_bind", Mode::Sync, {"state", "lib_path", "bind", "confirm_word"},
               [](AppHandle& app, HttpApiServerState& state, std::string lib_path, std::string bind,
                  std::optional<std::string> confirm_word) -> Settings {
                 return http_api_set_bind(ensure_runtime(app.states), state, lib_path, bind, confirm_word);
               });
  registry.add("http_api_create_token", Mode::Sync, {"lib_path", "name", "scope"},
               [](std::string, std::string name, std::string scope) { return http_api_create_token(name, scope); });
  registry.add("http_api_list_tokens", Mode::Sync, {"lib_path"}, [](std::string) { return http_api_list_tokens(); });
  registry.add("http_api_revoke_token", Mode::Sync, {"lib_path", "id"},
               [](std::string, std::int64_t id) { return http_api_revoke_token(id); });
  registry.add("http_api_call_count", Mode::Sync, {"lib_path"},
               [](std::string lib_path) { return http_api_call_count(lib_path); });
}

// The state starts with an empty handle, so http_api_status reports no server until a start
// succeeds.
void manage_http_api_states(StateRegistry& states) { states.emplace<http_api::commands::HttpApiServerState>(); }

}  // namespace lorvix::commands
