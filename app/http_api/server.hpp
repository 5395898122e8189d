// The local REST API server: one library, plain HTTP/1.1 with keep-alive on
// the shared server core (one thread, at most 128 connections; while all are
// taken, a newcomer makes the longest idle one close). Every request
// passes the gate (throttle, bearer token, per-address limiter) and then the
// router. A token found before in a store unchanged since is known without
// a query, and a question read by id from an idle index connection, when
// it need not wait for a lock, is answered on the server thread; every
// other token look-up and tool call runs on the runtime's blocking pool.
// Log rows go to their writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/net/server.hpp"
#include "app/base/rate_limit.hpp"
#include "app/base/runtime.hpp"
#include "app/http_api/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::http_api::server {

inline constexpr auto kHeadTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxConnections = 128;

// What `start` fixes and tests may change.
struct StartOptions {
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  rate_limit::Clock clock = rate_limit::steady_now;  // of the throttle and the limiter
};

// A running server. `stop_and_join` waits for the server thread; dropping
// the handle without it tells the server to stop and does not wait.
class RestApiServerHandle {
 public:
  RestApiServerHandle(std::shared_ptr<net::Server> server, std::string addr, std::filesystem::path lib_path)
      : server_(std::move(server)), addr_(std::move(addr)), lib_path_(std::move(lib_path)) {}
  RestApiServerHandle(RestApiServerHandle&&) noexcept = default;
  RestApiServerHandle& operator=(RestApiServerHandle&& other) noexcept;
  ~RestApiServerHandle();

  // "127.0.0.1:4123", or "[::1]:4123".
  const std::string& addr() const { return addr_; }
  std::uint16_t port() const { return server_->port(); }
  const std::filesystem::path& lib_path() const { return lib_path_; }
  // False once stopped, or once the accept loop gave up by itself.
  bool is_running() const { return server_ && server_->is_running(); }
  void stop_and_join();

 private:
  std::shared_ptr<net::Server> server_;
  std::string addr_;
  std::filesystem::path lib_path_;
};

// Binds "<bind>:<port>" (port 0 when absent: any free port) before
// returning, so a busy port or a bad address is reported here:
// "绑定 {addr} 失败：{system text}". The runtime's pool does the blocking work.
ApiResult<RestApiServerHandle> start(const std::filesystem::path& lib_path, const std::filesystem::path& config_dir,
                                  std::string_view bind, std::optional<std::uint16_t> port, runtime::Runtime& runtime,
                                  const StartOptions& options = {});

}  // namespace lorvix::http_api::server
