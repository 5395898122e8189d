// The MCP request handler both transports serve, the consent gate, the
// stdio server and the start-up sequence of the stdio mode shared by
// `lorvix serve --mcp` and `lorvix-local --mcp`.
//
// The handler speaks JSON-RPC 2.0 itself: requests are answered from a table
// of methods, notifications never, and tool calls run on the blocking pool of
// the runtime the transport hands it, so the transport's thread never runs a
// tool. Each answered tool call is logged in the background (call log, audit
// log, analytics event) without delaying the answer.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "app/mcp/consent.hpp"
#include "app/mcp/log.hpp"
#include "core/base/result.hpp"

namespace lorvix::mcp::server {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kServerName = "lorvix";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";
inline constexpr std::array<std::string_view, 5> kSupportedVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kInstructions = "Lorvix MCP server - 题库 MCP 接口";
inline constexpr std::string_view kSourceStdio = "mcp_stdio";
inline constexpr std::string_view kSourceHttp = "mcp_http";

bool is_supported_version(std::string_view version);

// The largest message either transport takes: a longer stdio line, or a
// longer HTTP body, is refused without being read whole.
inline constexpr std::size_t kMaxMessageBytes = 4 * 1024 * 1024;

// JSON-RPC error codes used here.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

Json error_response(const Json& id, int code, std::string_view message);
Json result_response(const Json& id, Json result);

class LorvixMcpServer {
 public:
  // `runtime` runs the tool calls and the logging; it must outlive every
  // call started here (the transports stop before their runtime does).
  LorvixMcpServer(fs::path root, std::string_view source, runtime::Runtime& runtime);

  // Answers one JSON-RPC message (an object; batches are split by the
  // transport). `answer` is called exactly once, possibly on a pool thread:
  // with the response, or with none for a notification or a stray response.
  using Answer = std::function<void(std::optional<Json>)>;
  void handle(const nlohmann::json& message, Answer answer);

  // True once `initialize` has been answered.
  bool initialized() const { return initialized_.load(); }
  // The protocol version `initialize` settled on.
  std::string protocol_version() const;

  const fs::path& root() const { return root_; }

 private:
  Json initialize(const nlohmann::json& params);
  void call_tool(const Json& id, const nlohmann::json& params, Answer answer);

  const fs::path root_;
  const std::string_view source_;
  runtime::Runtime& runtime_;
  const log::SharedCallLog call_log_;

  std::atomic<bool> initialized_{false};
  // Of the client's initialize parameters only the version is kept: they may
  // be large, and a session lives on with them.
  mutable std::mutex peer_mutex_;
  std::string protocol_version_;  // guarded by peer_mutex_
};

// The three traces of one answered tool call, handed to the writers of the
// library's logs: a call-log row, then, when that log could be opened, an
// audit-log row and the "mcp.tool_called" event. Returns at once.
void spawn_call_log(runtime::Runtime& runtime, const fs::path& root, std::string tool_name,
                    const log::SharedCallLog& handle, std::string_view source, std::string status);

// The settings when the user has switched MCP on; otherwise
// "MCP server 未启用。请在 Lorvix 设置 > MCP 中开启。" or the load's error.
Result<consent::McpSettings, CodedError> check_consent();

// Serves the handler over `in_fd`/`out_fd` (one JSON-RPC message per line
// each way) until the input closes. Errors: "启动 MCP server 失败：…" when
// the input ends before `initialize`, "MCP server 运行错误：…" when the loop
// itself fails. Tool calls still running when the input closes are answered
// before it returns.
Result<void, CodedError> run_stdio_server(runtime::Runtime& runtime, const fs::path& root, int in_fd = 0,
                                          int out_fd = 1);

// The stdio mode as a whole, as a program's main runs it: LORVIX_LIBRARY,
// then `install_config_dir` (the caller records the application
// configuration directory; may be empty when already done), the consent
// check, a runtime and the server. Messages go to stderr as single lines;
// the result is the exit code (0 when the client closed its side).
int run_stdio_mode(const std::function<void()>& install_config_dir);

}  // namespace lorvix::mcp::server
