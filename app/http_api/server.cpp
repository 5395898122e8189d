/*
 * Serves the REST API: each request passes the per-address throttle, route matching, the token
 * check, the scope check and the rate limiter before a tool runs. `handle` finishes what cannot
 * block at once and hands the rest to the blocking pool, where `authenticated` or `routed`
 * continues from the step reached. Both ways use the same throttle, limiter, token stores, held
 * index and log writers, which live as long as the handler. `start` binds the handler to a port
 * and returns the handle that stops the server.
 */
#include "app/http_api/server.hpp"

#include <exception>

#include <fmt/format.h>

#include "app/base/net/bearer.hpp"
#include "app/base/net/bind.hpp"
#include "app/http_api/gate.hpp"
#include "app/http_api/log.hpp"
#include "app/http_api/router.hpp"
#include "app/logging/log.hpp"
#include "core/base/url.hpp"

namespace lorvix::http_api::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "http_api::server";
constexpr std::string_view kRateMessage = "请求超过限流阈值，请稍后重试";
// Logged as the token name when a request is refused before its token is identified.
constexpr std::string_view kUnknownToken = "unknown";

// Serves the throttle, with a fixed second, and the limiter, with a computed wait.
net::Response rate_refusal(std::uint64_t retry_after) {
  // The throttle may refuse thousands a second: the body is built once.
  static const std::string body = router::build_error_bytes("E-CMD-IFACE-RATE", kRateMessage);
  return net::Response{
      429, {{"content-type", "application/json"}, {"retry-after", std::to_string(retry_after)}}, body, nullptr};
}

// Must be owned by a shared_ptr, as `start` does it: work handed to the pool holds a reference, so
// the handler outlives a stopped server until that work is done.
class RestHandler final : public net::Handler, public std::enable_shared_from_this<RestHandler> {
 public:
  RestHandler(fs::path root, fs::path config_dir, runtime::Runtime& runtime, const StartOptions& options)
      : root_(std::move(root)), runtime_(runtime), throttle_(options.clock), limiter_(options.clock),
        tokens_(std::move(config_dir)), index_(root_), calls_(runtime, root_) {}

  // Must not block, so whatever may wait goes through `run_blocking`. Each path answers exactly
  // once.
  void handle(net::Request request, net::Responder respond) override {
    // The cheapest check comes first and writes no log row, so a flood from one address costs
    // neither parsing nor disk. Its windows last one second, hence the wait of 1.
    if (!throttle_.admit(request.peer)) return respond(rate_refusal(1));
    const auto start = std::chrono::steady_clock::now();
    std::string path(url::target_path(request.target));
    auto match = router::match_route(request.method, path);
    // An unknown path gets a bare 404 before the token is looked at, and no row.
    if (!match) return respond(net::Response{404, {}, {}, nullptr});
    const auto token = net::bearer_token(request.header("Authorization"));
    if (!token) {
      return respond(reject(401, "E-CMD-IFACE-AUTH", "缺少 Authorization: Bearer <token> 头", std::string(kUnknownToken),
                            request.method, path, start));
    }
    if (auto known = gate::known_token(runtime_, tokens_, *token)) {
      // A token found before in an unchanged store: no query, so the gate
      // finishes here, and a short read is answered here too.
      if (auto refused = refuse(*known, request, path, *match, start)) return respond(std::move(*refused));
      // An answered call is timed from here, without the gate; refusals for the token or its scope
      // are timed from the start of the request.
      const auto route_start = std::chrono::steady_clock::now();
      // No answer means another route or a read that would wait. Nothing has been logged by then,
      // so the request still gets one row.
      if (auto answer = router::route_now(root_, *match, request, index_))
        return respond(logged(std::move(*answer), std::move(known->name), request.method, path, route_start));
      // The pool continues with `routed`, not `authenticated`: the gate has passed, and a second
      // run would charge the limiter twice.
      return respond.run_blocking([self = shared_from_this(), respond, request = std::move(request),
                                   path = std::move(path), match = std::move(*match),
                                   name = std::move(known->name)]() mutable {
        respond(self->routed(request, path, match, std::move(name)));
      });
    }
    // A token not known yet needs a query of the store, which may block, so the whole gate moves
    // to the pool.
    respond.run_blocking([self = shared_from_this(), respond, request = std::move(request), path = std::move(path),
                          match = std::move(*match), token = std::string(*token), start]() mutable {
      respond(self->authenticated(std::move(request), std::move(path), match, token, start));
    });
  }

 private:
  // Logs and builds a refusal in one step, so the status in the row and in the response cannot
  // differ.
  net::Response reject(unsigned status, std::string_view code, std::string_view message, std::string token_name,
                       const std::string& method, const std::string& path, std::chrono::steady_clock::time_point start) {
    calls_.write(std::move(token_name), method, path, static_cast<std::uint16_t>(status), log::millis_since(start));
    return router::error_response(status, code, message);
  }

  // On the pool: the token, its scope, the limiter, then the route.
  net::Response authenticated(net::Request request, std::string path, const router::RouteMatch& match,
                              const std::string& token, std::chrono::steady_clock::time_point start) {
    gate::AuthOutcome outcome;
    try {
      // An exception here is a fault of the server and gives 500; the failures the lookup reports
      // by kind give 401 below.
      outcome = gate::lookup_token(runtime_, tokens_, token);
    } catch (const std::exception& e) {
      return reject(500, "E-CMD-IFACE-INTERNAL", std::string("鉴权任务异常终止：") + e.what(),
                    std::string(kUnknownToken), request.method, path, start);
    }
    // The failing kinds share status and code and differ only in their message. An unreadable
    // store refuses too: without a proven token nothing gets through.
    switch (outcome.kind) {
      case gate::AuthKind::store_unavailable:
        return reject(401, "E-CMD-IFACE-AUTH", "读取 token 存储失败", std::string(kUnknownToken), request.method, path,
                      start);
      case gate::AuthKind::no_match:
        return reject(401, "E-CMD-IFACE-AUTH", "token 不匹配或已吊销", std::string(kUnknownToken), request.method,
                      path, start);
      case gate::AuthKind::query_failed:
        return reject(401, "E-CMD-IFACE-AUTH", "鉴权查询失败", std::string(kUnknownToken), request.method, path, start);
      case gate::AuthKind::context: break;
    }
    // Must run before the name is moved out in the next step, since a refusal logs it.
    if (auto refused = refuse(outcome, request, path, match, start)) return std::move(*refused);
    return routed(request, path, match, std::move(outcome.name));
  }

  // A known token's scope, then the limiter: the refusal, or none to route.
  std::optional<net::Response> refuse(const gate::AuthOutcome& outcome, const net::Request& request,
                                      const std::string& path, const router::RouteMatch& match,
                                      std::chrono::steady_clock::time_point start) {
    // Creating a question is the one route that needs more than read scope. This precedes the
    // limiter, so a 403 uses up none of the caller's allowance.
    if (match.route == router::Route::CreateQuestion && outcome.scope == tokens::TokenScope::Read) {
      return reject(403, "E-CMD-IFACE-SCOPE", "token scope 不足，该端点需要 read_write", outcome.name, request.method,
                    path, start);
    }
    const auto limit_start = std::chrono::steady_clock::now();
    // Counted per peer address, not per token: several tokens used from one address share the
    // allowance.
    if (const auto decision = limiter_.check(request.peer); !decision.allowed) {
      // Written here and not through `reject`, because this response carries a Retry-After header.
      // The row's time covers the limiter check alone.
      calls_.write(outcome.name, request.method, path, 429, log::millis_since(limit_start));
      return rate_refusal(rate_limit::retry_after_secs(decision.wait));
    }
    return std::nullopt;
  }

  // On the pool: the route, logged.
  net::Response routed(const net::Request& request, const std::string& path, const router::RouteMatch& match,
                       std::string token_name) {
    // A fresh start, so time spent waiting for a pool thread is not counted.
    const auto route_start = std::chrono::steady_clock::now();
    return logged(router::route(root_, match, request, &index_), std::move(token_name), request.method, path,
                  route_start);
  }

  // Every routed answer passes through here, from either thread, whatever its status; tool errors
  // are logged like successes.
  net::Response logged(net::Response response, std::string token_name, const std::string& method,
                       const std::string& path, std::chrono::steady_clock::time_point route_start) {
    calls_.write(std::move(token_name), method, path, static_cast<std::uint16_t>(response.status),
                 log::millis_since(route_start));
    return response;
  }

  // Declared first because the index and the log writers are built from it: members are
  // initialised in this order, and the constructor's parameter has been moved from by then.
  const fs::path root_;
  runtime::Runtime& runtime_;
  gate::PreAuthThrottle throttle_;
  gate::RateLimiter limiter_;
  // Kept for the server's life: opening them per request parses their
  // schemas every time, and its allocations meet on SQLite's global lock.
  gate::HeldTokenStores tokens_;
  mcp::tools::HeldIndex index_;
  log::CallLogWriters calls_;
};

}  // namespace

// The server held so far is told to stop before it is replaced. Without the self-check, assigning
// a handle to itself would stop its own server.
RestApiServerHandle& RestApiServerHandle::operator=(RestApiServerHandle&& other) noexcept {
  if (this != &other) {
    if (server_) server_->stop_without_waiting();
    server_ = std::move(other.server_);
    addr_ = std::move(other.addr_);
    lib_path_ = std::move(other.lib_path_);
  }
  return *this;
}

// Dropping the handle stops the server but does not wait; call `stop_and_join` first where the end
// must be awaited.
RestApiServerHandle::~RestApiServerHandle() {
  if (server_) server_->stop_without_waiting();
}

void RestApiServerHandle::stop_and_join() {
  if (server_) server_->stop();
}

// The handler keeps a reference to `runtime`, so the runtime must outlive it and the work it has
// queued. The paths are copied.
ApiResult<RestApiServerHandle> start(const fs::path& lib_path, const fs::path& config_dir, std::string_view bind,
                                     std::optional<std::uint16_t> port, runtime::Runtime& runtime,
                                     const StartOptions& options) {
  auto handler = std::make_shared<RestHandler>(lib_path, config_dir, runtime, options);
  // Oversize requests are handed over, not refused by the network layer, so they pass the gate,
  // get a log row and the JSON 413 of the router. Both layers use the same limit.
  net::Options o{.max_connections = kMaxConnections,
                 .close_idle_when_full = true,
                 .head_timeout = options.head_timeout,
                 .body_limit = router::kBodyLimit,
                 .hand_over_oversize = true,
                 .on_accept_loop_end = [](std::string_view text) {
                   // Qualified in full, since a plain `log` names the call log's namespace here.
                   lorvix::log::warn(kLogTarget, fmt::format("[http_api::server] accept 循环结束，服务已停止：{}", text));
                 }};
  auto bound = net::start_on(bind, port, std::move(o), handler, &runtime);
  // A failed bind comes back as an I/O error and no handle is made.
  if (!bound) return fail(Error::io(std::move(bound).error()));
  return RestApiServerHandle(std::move(bound->server), std::move(bound->addr), lib_path);
}

}  // namespace lorvix::http_api::server
