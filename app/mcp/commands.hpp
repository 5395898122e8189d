// The interface's MCP commands: the consent switch and the HTTP settings,
// the count of logged calls, and the one MCP HTTP server of the process,
// whose handle lives in McpHttpServerState. Starts, stops and restarts hold
// the state's lock across stop, join and start, so two servers never run.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/mcp/consent.hpp"
#include "app/mcp/http_server.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::commands {
class Registry;
class StateRegistry;
}  // namespace lorvix::commands

namespace lorvix::mcp::commands {

struct McpHttpServerState {
  PoisonMutex<std::optional<http_server::HttpServerHandle>> handle;
};

// {addr, token} of a running local HTTP server.
struct HttpServerInfo {
  std::string addr;
  std::string token;
};
void to_json(nlohmann::ordered_json& j, const HttpServerInfo& info);

using consent::kConfirmWord;

consent::McpSettings mcp_get_settings();
Result<consent::McpSettings, AppError> mcp_set_enabled(McpHttpServerState& state, bool enabled);
Result<std::uint64_t, AppError> mcp_call_count(const std::string& lib_path);
Result<HttpServerInfo, AppError> mcp_http_start(runtime::Runtime& runtime, McpHttpServerState& state,
                                                const std::string& lib_path);
Result<void, AppError> mcp_http_stop_inner(McpHttpServerState& state);
Result<std::optional<HttpServerInfo>, AppError> mcp_http_status(McpHttpServerState& state);
Result<consent::McpSettings, AppError> mcp_set_http_bind(runtime::Runtime& runtime, McpHttpServerState& state,
                                                         const std::string& lib_path, const std::string& bind,
                                                         const std::optional<std::string>& confirm_word);
Result<consent::McpSettings, AppError> mcp_regenerate_http_token(runtime::Runtime& runtime, McpHttpServerState& state,
                                                                 const std::string& lib_path);
// Stops a held server and starts it again with `settings`; nothing when none is held.
Result<void, AppError> restart_http_server_if_running(runtime::Runtime& runtime, const std::string& lib_path,
                                                      const consent::McpSettings& settings, McpHttpServerState& state);

}  // namespace lorvix::mcp::commands

namespace lorvix::commands {
void register_mcp_commands(Registry& registry);
void manage_mcp_states(StateRegistry& states);
}  // namespace lorvix::commands
