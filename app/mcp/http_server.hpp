// MCP over streamable HTTP on the shared server core: every request must
// carry the bearer token and pass a server-wide rate limit before it reaches
// the protocol handler, which runs one handler per MCP session. Refusals get
// an empty 401 or 429 and, at most ten a second, a row in the call log.
//
// Transport: POST /mcp with one JSON-RPC message or a batch; `initialize`
// opens a session and names it in "Mcp-Session-Id" (128 random bits); later
// requests must name a live session (missing: 400, unknown or idle for ten
// minutes: 404); answers are
// JSON, notifications get 202; GET is 405; DELETE ends the session. A
// protocol version header naming a version not served is 400; with a
// loopback bind the Host header must name the loopback host (else 403).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "app/base/net/server.hpp"
#include "app/base/rate_limit.hpp"
#include "app/base/runtime.hpp"
#include "app/mcp/log.hpp"
#include "app/mcp/server.hpp"
#include "core/base/result.hpp"

namespace lorvix::mcp::http_server {

inline constexpr std::size_t kMaxConnections = 128;
inline constexpr std::size_t kBodyLimit = server::kMaxMessageBytes;
inline constexpr auto kHeadTimeout = std::chrono::seconds(30);
inline constexpr rate_limit::Quota kRequestQuota{std::chrono::milliseconds(20), 50};
inline constexpr rate_limit::Quota kRejectionLogQuota{std::chrono::milliseconds(100), 10};
// A session unused this long ends; its client gets 404 and initializes anew,
// as the protocol has it.
inline constexpr auto kSessionIdle = std::chrono::minutes(10);
inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";

class HttpServerHandle {
 public:
  // "127.0.0.1:4123", or "[::1]:4123" for an IPv6 address.
  const std::string& addr() const { return addr_; }
  std::uint16_t port() const { return server_->port(); }
  // False once stopped, or once the accept loop gave up by itself.
  bool is_running() const { return server_->is_running(); }
  // Ends the server: open connections and sessions are dropped, the port freed.
  void stop_and_join() { server_->stop(); }

  HttpServerHandle(std::shared_ptr<net::Server> server, std::string addr)
      : server_(std::move(server)), addr_(std::move(addr)) {}

 private:
  std::shared_ptr<net::Server> server_;
  std::string addr_;
};

// What `start` fixes and tests may change.
struct StartOptions {
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::nanoseconds session_idle = kSessionIdle;
  rate_limit::Clock clock = rate_limit::steady_now;  // of both limiters and the sessions' idle time
};

// Binds "<bind>:<port>" (port 0 when absent: any free port) on the caller's
// thread, so a busy port or a bad address is reported here, then serves on
// the server core's thread; tool calls and refusal rows run on `runtime`'s
// pool, and `runtime` stops the server at its shutdown. Errors:
// "HTTP MCP token 不能为空（…）", "绑定 {addr} 失败：{system text}".
Result<HttpServerHandle, CodedError> start(std::string_view library, std::string_view token, std::string_view bind,
                               std::optional<std::uint16_t> port, runtime::Runtime& runtime,
                               const StartOptions& options = {});

// The gate's pieces, shared by every connection of one server.
struct RejectionLog {
  rate_limit::Gcra limiter{kRejectionLogQuota};
  log::SharedCallLog call_log = log::new_shared_call_log();
  explicit RejectionLog(rate_limit::Clock clock = rate_limit::steady_now) : limiter(kRejectionLogQuota, std::move(clock)) {}
};

// Queues one call-log row ("http", reason) unless the rejection-log
// limiter refuses; returns at once.
void spawn_rejection_log(RejectionLog& log, runtime::Runtime& runtime, const std::string& library,
                         std::string_view reason);

// True when the "Authorization" value is exactly "Bearer " and the token,
// made of visible ASCII and tabs only; compared in constant time.
bool bearer_matches(std::optional<std::string_view> header, std::string_view token);

}  // namespace lorvix::mcp::http_server
