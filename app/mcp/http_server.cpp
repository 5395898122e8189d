// The MCP streamable-HTTP server: the bearer and rate-limit gate, the Host
// rule, sessions, and the mapping of POSTed JSON-RPC onto the handler.
#include "app/mcp/http_server.hpp"

#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/net/bearer.hpp"
#include "app/base/net/bind.hpp"
#include "app/base/os/random.hpp"
#include "app/logging/log.hpp"
#include "app/mcp/server.hpp"
#include "core/base/ascii.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/secret.hpp"

namespace lorvix::mcp::http_server {

namespace {

constexpr std::string_view kLogTarget = "mcp::http_server";
constexpr std::string_view kEmptyToken = "HTTP MCP token 不能为空（空 token 会让任意 `Authorization: Bearer ` 通过鉴权）";
constexpr std::string_view kPath = "/mcp";

using server::Json;

// A status alone, with neither headers nor body.
net::Response empty(unsigned status) { return net::Response{status, {}, {}, nullptr}; }

// Bytes that are not valid UTF-8 are replaced in the output; the default of the JSON library would
// throw instead and leave the request without an answer.
net::Response json_response(unsigned status, const Json& body, net::Headers headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return net::Response{status, std::move(headers), body.dump(-1, ' ', false, Json::error_handler_t::replace), nullptr};
}

// The host part of a Host header value: "[::1]:80" → "::1", "localhost:80" → "localhost".
std::string_view host_part(std::string_view value) {
  // For "[::1]:8123" the bracket closes at index 4, so the three characters from index 1, "::1",
  // are returned. Without a closing bracket the whole value is returned, which matches no loopback
  // name.
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    return close == std::string_view::npos ? value : value.substr(1, close - 1);
  }
  const auto colon = value.find(':');
  // More than one colon: a bare IPv6 address without a port.
  if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
    return value.substr(0, colon);
  return value;
}

// The names are compared exactly, so the port and brackets must be taken off first.
bool loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The request's path without its query.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Collects the answers of one POST (a message or a batch) and sends the
// response when the last one has come, from whichever thread that is.
class Reply {
 public:
  // `count` must be at least 1: with 0 no answer would ever bring the counter down, and nothing
  // would be sent. `post` refuses empty batches for that reason. `session` is given only when the
  // request opened one.
  Reply(net::Responder respond, std::size_t count, bool batch, std::optional<std::string> session)
      : respond_(std::move(respond)), answers_(count), remaining_(count), batch_(batch), session_(std::move(session)) {}

  // Must be called once for each index. An empty answer, as for a notification, still counts,
  // otherwise the request would wait forever. The lock makes sure that exactly one caller sees the
  // counter reach 0.
  void set(std::size_t i, std::optional<Json> answer) {
    std::lock_guard lock(mutex_);
    answers_[i] = std::move(answer);
    if (--remaining_ == 0) send();
  }

 private:
  // Runs with the mutex held. Answers leave in the order of the messages, not in the order they
  // finished. A batch of three with one notification gives an array of two.
  void send() {
    Json out = Json::array();
    for (auto& a : answers_)
      if (a) out.push_back(std::move(*a));
    // Nothing in the request wanted an answer, so it is only acknowledged with 202.
    if (out.empty()) return respond_(empty(202));
    net::Headers headers;
    if (session_) headers.emplace_back(std::string(kSessionHeader), *session_);
    // A batch gets an array even when one answer is left; a single message gets the bare object.
    respond_(json_response(200, batch_ ? out : out.front(), std::move(headers)));
  }

  net::Responder respond_;
  std::mutex mutex_;
  std::vector<std::optional<Json>> answers_;  // guarded by mutex_
  std::size_t remaining_;                     // guarded by mutex_
  const bool batch_;
  const std::optional<std::string> session_;
};

class McpHandler final : public net::Handler {
 public:
  McpHandler(std::string library, std::string token, bool loopback, runtime::Runtime& runtime,
             const StartOptions& options)
      : library_(std::move(library)),
        token_(std::move(token)),
        loopback_(loopback),
        runtime_(runtime),
        session_idle_(options.session_idle),
        clock_(options.clock),
        requests_(kRequestQuota, options.clock),
        rejections_(options.clock) {}

  // The token is checked before the quota, so requests without the right token do not use it up.
  // Both checks come before the path, the session and the body are looked at.
  void handle(net::Request request, net::Responder respond) override {
    if (!bearer_matches(request.header("Authorization"), token_)) {
      spawn_rejection_log(rejections_, runtime_, library_, "unauthorized");
      return respond(empty(401));
    }
    if (auto d = requests_.check(); !d.allowed) {
      spawn_rejection_log(rejections_, runtime_, library_, "rate_limited");
      return respond(net::Response{429, {{"retry-after", std::to_string(rate_limit::retry_after_secs(d.wait))}}, {}, nullptr});
    }
    serve(std::move(request), std::move(respond));
  }

 private:
  // The map shares ownership of the handler with a running `post`, so erasing the entry does not
  // destroy it in the middle of that call.
  struct Session {
    std::shared_ptr<server::LorvixMcpServer> handler;
    rate_limit::Nanos last_used;
  };
  using Sessions = std::map<std::string, Session, std::less<>>;

  // Ends the sessions idle past the limit, at most once a second.
  void end_idle_sessions(rate_limit::Nanos now) {
    // Skips the walk over the map when the last one was less than a second ago. `session_of`
    // checks the age itself, so a skipped sweep does not keep an expired session usable.
    if (now - swept_at_ < std::chrono::seconds(1)) return;
    swept_at_ = now;
    std::erase_if(sessions_, [&](const auto& entry) { return now - entry.second.last_used > session_idle_; });
  }

  void serve(net::Request request, net::Responder respond) {
    // The Host rule holds only for a server bound to loopback; on another bind the header is not
    // looked at.
    if (loopback_) {
      const auto host = request.header("Host");
      if (!host || !loopback_host(host_part(*host))) return respond(empty(403));
    }
    if (path_of(request.target) != kPath) return respond(empty(404));
    // A request without the version header is let through; only a version that is named and
    // unsupported is refused.
    if (auto v = request.header(kVersionHeader); v && !server::is_supported_version(*v)) {
      return respond(json_response(400, server::error_response(nullptr, server::kInvalidRequest,
                                                               fmt::format("Bad Request: unsupported protocol version {}", *v))));
    }
    if (request.method == "DELETE") return end_session(request, respond);
    if (request.method != "POST") return respond(net::Response{405, {{"Allow", "POST, DELETE"}}, {}, nullptr});
    post(request, respond);
  }

  // The session a request names: the handler, or the answer to send instead.
  std::variant<std::shared_ptr<server::LorvixMcpServer>, net::Response> session_of(const net::Request& request) {
    // A missing id gives 400, an unknown or expired one 404. A successful lookup also renews the
    // session, so the idle time runs from the last request that named it.
    const auto id = request.header(kSessionHeader);
    if (!id) {
      return json_response(400, server::error_response(nullptr, server::kInvalidRequest, "Bad Request: missing session id"));
    }
    if (const auto it = sessions_.find(*id); it != sessions_.end()) {
      const auto now = clock_();
      // An expired session may still be in the map, since sweeps run only when a session is
      // opened. An age equal to the limit is still valid here and in the sweep.
      if (now - it->second.last_used <= session_idle_) {
        it->second.last_used = now;
        return it->second.handler;
      }
      sessions_.erase(it);  // idle past the limit: it has ended
    }
    return json_response(404, server::error_response(nullptr, server::kInvalidRequest, "Session not found"));
  }

  void end_session(const net::Request& request, const net::Responder& respond) {
    auto found = session_of(request);
    if (auto* refusal = std::get_if<net::Response>(&found)) return respond(std::move(*refusal));
    // The header is present, because `session_of` found a session by it.
    sessions_.erase(std::string(*request.header(kSessionHeader)));
    respond(empty(200));
  }

  void post(const net::Request& request, const net::Responder& respond) {
    auto body = json_strict::parse_bounded(request.body);
    if (body.is_discarded()) return respond(json_response(400, server::error_response(nullptr, server::kParseError, "Parse error")));
    const bool batch = body.is_array();
    // An empty batch has no message that could bring an answer, so it is refused here.
    if (batch && body.empty()) {
      return respond(json_response(400, server::error_response(nullptr, server::kInvalidRequest, "Invalid Request")));
    }

    std::shared_ptr<server::LorvixMcpServer> session;
    std::optional<std::string> new_id;
    // Only a single request with an id and no session header can open a session. An `initialize`
    // inside a batch, without an id or with a session header needs an existing session like other
    // messages. `contains` comes before the index, which would add a missing key.
    const bool opens = !batch && body.is_object() && body.contains("id") && !request.header(kSessionHeader) &&
                       body.contains("method") && body["method"] == "initialize";
    if (opens) {
      // 16 random bytes give an id of 32 hex digits. Without randomness no session is made.
      auto id = os::random_hex(16);
      if (!id) return respond(empty(500));
      const auto now = clock_();
      // Opening a session is the moment when abandoned ones are removed, so the map does not keep
      // them while new ones come in.
      end_idle_sessions(now);
      session = std::make_shared<server::LorvixMcpServer>(library_, server::kSourceHttp, runtime_);
      // The entry is made before the message is handled, so the id works as soon as the client has
      // received it. It is copied here because the next line moves it away.
      sessions_.emplace(*id, Session{session, now});
      new_id = std::move(*id);
    } else {
      auto found = session_of(request);
      if (auto* refusal = std::get_if<net::Response>(&found)) return respond(std::move(*refusal));
      session = std::get<std::shared_ptr<server::LorvixMcpServer>>(found);
    }

    const std::size_t count = batch ? body.size() : 1;
    // Each callback holds a share of the reply, which therefore lives until the last answer, even
    // after `post` has returned. The full count is set before the loop, so an early answer cannot
    // send the response too soon.
    auto reply = std::make_shared<Reply>(respond, count, batch, std::move(new_id));
    for (std::size_t i = 0; i < count; ++i) {
      session->handle(batch ? body[i] : body, [reply, i](std::optional<Json> answer) { reply->set(i, std::move(answer)); });
    }
  }

  const std::string library_;
  const std::string token_;
  const bool loopback_;
  // Only referred to, so the runtime must outlive the handler.
  runtime::Runtime& runtime_;
  const std::chrono::nanoseconds session_idle_;
  const rate_limit::Clock clock_;
  // One quota for the whole server, shared by all sessions and clients.
  rate_limit::Gcra requests_;
  RejectionLog rejections_;
  Sessions sessions_;                 // server thread only
  rate_limit::Nanos swept_at_{0};     // server thread only
};

}  // namespace

// A missing header, or one from which no bearer token can be read, does not match.
bool bearer_matches(std::optional<std::string_view> header, std::string_view token) {
  const auto given = net::bearer_token(header);
  return given && secret::equal(*given, token);
}

// The limiter restricts the log entries, not the answers: a rejected request still gets its 401 or
// 429 when no entry is written.
void spawn_rejection_log(RejectionLog& log, runtime::Runtime& runtime, const std::string& library,
                         std::string_view reason) {
  if (!log.limiter.check().allowed) return;
  log::McpCallLog::write_later(runtime, library, "http", std::string(reason));
}

Result<HttpServerHandle, CodedError> start(std::string_view library, std::string_view token, std::string_view bind,
                               std::optional<std::uint16_t> port, runtime::Runtime& runtime,
                               const StartOptions& options) {
  // Checked before anything is bound, so a refused start leaves no open port.
  if (token.empty()) return fail(CodedError::plain(std::string(kEmptyToken)));
  const bool loopback = bind == "127.0.0.1" || bind == "::1" || bind == "localhost";
  // The handler gets its own copies of the library path and token, since the views passed in may
  // not outlive this call.
  auto handler = std::make_shared<McpHandler>(std::string(library), std::string(token), loopback, runtime, options);
  net::Options o{.max_connections = kMaxConnections,
                 .head_timeout = options.head_timeout,
                 .body_limit = kBodyLimit,
                 .answer_too_large = true,
                 .on_accept_loop_end = [](std::string_view text) {
                   lorvix::log::warn(kLogTarget, fmt::format("[mcp::http_server] accept 循环结束，服务已停止：{}", text));
                 }};
  auto bound = TRY(as_plain(net::start_on(bind, port, std::move(o), handler, &runtime)));
  // The handle takes over the server together with the address it was bound to, which has the real
  // port when the system chose one.
  return HttpServerHandle(std::move(bound.server), std::move(bound.addr));
}

}  // namespace lorvix::mcp::http_server
