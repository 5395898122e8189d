/*
 * Controls the MCP HTTP server for the interface and keeps its stored settings. Two things carry
 * state between calls: the saved McpSettings and the one server handle in McpHttpServerState,
 * which is empty when no server is held. Commands that change a setting load it, save it and only
 * then stop or restart the server, so a later failure leaves the new setting stored. Starting,
 * stopping and restarting hold the handle's lock throughout and so cannot interleave. The
 * registrations at the end bind command names to these functions.
 */
#include "app/mcp/commands.hpp"

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/commands/registry.hpp"
#include "app/logging/log.hpp"
#include "app/mcp/log.hpp"
#include "app/mcp/server.hpp"
#include "app/storage/sync_util.hpp"
#include "app/telemetry_events/event_sink.hpp"

namespace lorvix::mcp::commands {

namespace {

using consent::McpSettings;

// Turns a CodedError result into an AppError one, so that TRY can pass it on from the functions
// here. The void case is split off because such a result has no value to move out.
template <class T>
Result<T, AppError> app(Result<T, CodedError> r) {
  if (!r) return fail(AppError::from(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

Result<http_server::HttpServerHandle, AppError> start_from(runtime::Runtime& runtime, const std::string& lib_path,
                                                          const std::string& token, const McpSettings& settings) {
  return app(http_server::start(lib_path, token, settings.http_bind, settings.http_port, runtime));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const HttpServerInfo& info) {
  j = nlohmann::ordered_json{{"addr", info.addr}, {"token", info.token}};
}

// Unlike the other commands, this one does not report a failed load: it logs a warning and returns
// defaults so that the interface can still draw. The defaults are not saved, so the stored
// settings stay as they are.
McpSettings mcp_get_settings() {
  auto loaded = McpSettings::load();
  if (loaded) return std::move(*loaded);
  lorvix::log::warn("mcp::consent", "[mcp::consent] 读设置失败，UI 层用默认渲染：" + loaded.error().text());
  return McpSettings{};
}

// Stopping when no server is held succeeds and records no event. The lock is kept while the server
// is joined, so nothing that runs on the server's threads may take it, or the join would wait
// forever.
Result<void, AppError> mcp_http_stop_inner(McpHttpServerState& state) {
  auto guard = TRY(sync_util::lock_or_report(state.handle));
  auto held = std::exchange(*guard, std::nullopt);
  if (!held) return {};
  held->stop_and_join();
  telemetry::record_interface_event_json("mcp.session_ended", nlohmann::json{{"transport", "http"}});
  return {};
}

Result<McpSettings, AppError> mcp_set_enabled(McpHttpServerState& state, bool enabled) {
  McpSettings settings = TRY(app(McpSettings::load()));
  settings.enabled = enabled;
  // Set only when empty, so switching off and on again keeps the time of the first consent.
  if (enabled && !settings.enabled_at) settings.enabled_at = os::now_rfc3339();
  TRY(app(McpSettings::save(settings)));
  // Switching off also ends a held server; switching on starts none. The setting is saved by now,
  // so it stays off even if this stop reports an error.
  if (!enabled) TRY(mcp_http_stop_inner(state));
  return settings;
}

Result<std::uint64_t, AppError> mcp_call_count(const std::string& lib_path) {
  // Calls still waiting to be written must reach the library's log first, or the count would miss
  // them.
  log::McpCallLog::flush_pending(lib_path);
  auto log = TRY(app(log::McpCallLog::open(lib_path)));
  return app(log.count());
}

Result<HttpServerInfo, AppError> mcp_http_start(runtime::Runtime& runtime, McpHttpServerState& state,
                                                const std::string& lib_path) {
  // Consent is checked before anything is generated, saved or stopped, so a refused start leaves a
  // held server and the settings untouched.
  TRY(app(server::check_consent()));
  McpSettings settings = TRY(app(McpSettings::load()));
  // The first start creates the token and saves it before the server uses it, so later starts and
  // mcp_http_status read the same one.
  if (!settings.http_token) {
    settings.http_token = TRY(app(McpSettings::generate_http_token()));
    TRY(app(McpSettings::save(settings)));
  }
  auto guard = TRY(sync_util::lock_or_report(state.handle));
  // A second start restarts the server.
  if (auto held = std::exchange(*guard, std::nullopt)) held->stop_and_join();
  // The old server is already stopped, which frees a fixed port for this one. If the start fails,
  // the handle stays empty and no server is held.
  auto started = TRY(start_from(runtime, lib_path, *settings.http_token, settings));
  if (!settings.http_port) {
    // Later starts reuse the port the system chose. A server whose port
    // could not be saved is not left running without a handle.
    auto saved = [&]() -> Result<void, CodedError> {
      // Loads the settings again instead of saving the copy from the top, so that a bind address
      // or token saved in the meantime is not overwritten. Only the port changes.
      McpSettings again = TRY(McpSettings::load());
      again.http_port = started.port();
      return McpSettings::save(again);
    }();
    if (!saved) {
      started.stop_and_join();
      return fail(AppError::from(saved.error()));
    }
  }
  // The address must be read before the server is moved into the shared handle.
  HttpServerInfo info{started.addr(), *settings.http_token};
  *guard = std::move(started);
  // The event carries the address but not the token.
  telemetry::record_interface_event_json("mcp.session_started", nlohmann::json{{"transport", "http"}, {"addr", info.addr}});
  return info;
}

Result<std::optional<HttpServerInfo>, AppError> mcp_http_status(McpHttpServerState& state) {
  std::string addr;
  {
    auto guard = TRY(sync_util::lock_or_report(state.handle));
    // A server whose accept loop gave up serves nothing: it counts as none.
    if (!guard->has_value() || !(*guard)->is_running()) return std::optional<HttpServerInfo>{};
    // Copies the address so that the lock can be released before the settings are loaded.
    addr = (*guard)->addr();
  }
  McpSettings settings = TRY(app(McpSettings::load()));
  return std::optional<HttpServerInfo>(HttpServerInfo{addr, settings.http_token.value_or("")});
}

// Takes the caller's settings without loading them, so callers save first. It restarts whenever a
// handle is held, even if that server's accept loop has ended, and does nothing when there is
// none.
Result<void, AppError> restart_http_server_if_running(runtime::Runtime& runtime, const std::string& lib_path,
                                                      const McpSettings& settings, McpHttpServerState& state) {
  auto guard = TRY(sync_util::lock_or_report(state.handle));
  auto held = std::exchange(*guard, std::nullopt);
  if (!held) return {};
  held->stop_and_join();
  // The old server is already gone here, so this error, like a failed start below, leaves no
  // server held.
  if (!settings.http_token) return fail(AppError::io("重启 HTTP server 需要 http_token，但当前设置为空"));
  *guard = TRY(start_from(runtime, lib_path, *settings.http_token, settings));
  return {};
}

Result<McpSettings, AppError> mcp_set_http_bind(runtime::Runtime& runtime, McpHttpServerState& state,
                                                const std::string& lib_path, const std::string& bind,
                                                const std::optional<std::string>& confirm_word) {
  // A refused confirmation returns before the settings are loaded, so neither they nor the server
  // change.
  TRY(app(consent::confirm_exposure(bind, confirm_word)));
  McpSettings settings = TRY(app(McpSettings::load()));
  settings.http_bind = bind;
  TRY(app(McpSettings::save(settings)));
  // If the restart fails, the caller gets an error although the new address is stored, and the
  // next start uses it.
  TRY(restart_http_server_if_running(runtime, lib_path, settings, state));
  return settings;
}

Result<McpSettings, AppError> mcp_regenerate_http_token(runtime::Runtime& runtime, McpHttpServerState& state,
                                                        const std::string& lib_path) {
  McpSettings settings = TRY(app(McpSettings::load()));
  settings.http_token = TRY(app(McpSettings::generate_http_token()));
  TRY(app(McpSettings::save(settings)));
  // A server receives its token when it starts, so a held one would go on using the old token
  // without this restart.
  TRY(restart_http_server_if_running(runtime, lib_path, settings, state));
  return settings;
}

}  // namespace lorvix::mcp::commands

namespace lorvix::commands {

// The listed names match the handler's parameters in order, so an unused lib_path keeps its
// unnamed parameter. AppHandle is passed in by the registry and has no name in the list.
void register_mcp_commands(Registry& registry) {
  using namespace mcp::commands;
  using Settings = Result<mcp::consent::McpSettings, AppError>;
  registry.add("mcp_get_settings", Mode::Sync, {"lib_path"}, [](std::string) { return mcp_get_settings(); });
  registry.add("mcp_set_enabled", Mode::Sync, {"state", "lib_path", "enabled"},
               [](McpHttpServerState& state, std::string, bool enabled) -> Settings {
                 return mcp_set_enabled(state, enabled);
               });
  registry.add("mcp_call_count", Mode::Sync, {"lib_path"},
               [](std::string lib_path) { return mcp_call_count(lib_path); });
  registry.add("mcp_http_start", Mode::Sync, {"state", "lib_path"},
               [](AppHandle& app, McpHttpServerState& state, std::string lib_path) {
                 return mcp_http_start(ensure_runtime(app.states), state, lib_path);
               });
  registry.add("mcp_http_stop", Mode::Sync, {"state"},
               [](McpHttpServerState& state) { return mcp_http_stop_inner(state); });
  registry.add("mcp_http_status", Mode::Sync, {"state", "lib_path"},
               [](McpHttpServerState& state, std::string) { return mcp_http_status(state); });
  registry.add("mcp_set_http_bind", Mode::Sync, {"state", "lib_path", "bind", "confirm_word"},
               [](AppHandle& app, McpHttpServerState& state, std::string lib_path, std::string bind,
                  std::optional<std::string> confirm_word) -> Settings {
                 return mcp_set_http_bind(ensure_runtime(app.states), state, lib_path, bind, confirm_word);
               });
  registry.add("mcp_regenerate_http_token", Mode::Sync, {"state", "lib_path"},
               [](AppHandle& app, McpHttpServerState& state, std::string lib_path) -> Settings {
                 return mcp_regenerate_http_token(ensure_runtime(app.states), state, lib_path);
               });
}

// Must run before a command that takes McpHttpServerState is invoked, as the registry looks that
// state up for the handler. The handle starts out empty.
void manage_mcp_states(StateRegistry& states) { states.emplace<mcp::commands::McpHttpServerState>(); }

}  // namespace lorvix::commands
