// Outbound HTTP: the agent every call to a service outside the process goes
// through, with its request and response types. Failures are values; the
// transport underneath is hidden in the implementation.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/os/unique_fd.hpp"
#include "core/base/result.hpp"

namespace lorvix::http_agent {

// Most bytes `into_string` and `into_json` read, and most body bytes a call
// takes in unless its request allows more (Request::body_limit).
inline constexpr std::size_t kMaxStringBody = 10 * 1024 * 1024;
// A compressed body that has grown past kBombFloor decoded bytes and more
// than kBombRatio times what arrived on the wire is no real reply: the call
// ends there instead of inflating it to the limit. That stop guards a call
// whose request sets no body limit of its own (Request::body_limit), or one
// above kBombGuardAbove: a smaller limit already bounds what is decoded, and
// a genuine reply under it that compresses well (a page of empty table
// cells, a sparse manifest) must pass.
inline constexpr std::size_t kBombFloor = 1024 * 1024;
inline constexpr std::uint64_t kBombRatio = 100;
inline constexpr std::uint64_t kBombGuardAbove = kBombRatio * kBombFloor;

struct Header {
  std::string name;
  std::string value;
};

enum class ErrorKind {
  status,     // the peer answered with 400 or above and the agent treats that as failure
  timeout,    // a time limit of the call ran out
  io,         // see IoKind
  transport,  // any other failure: bad URL, name resolution, connection, TLS, protocol
};

enum class IoKind {
  other,
  permission_denied,  // the network guard refused every address of the host
  invalid_data,       // body too large for a string, not UTF-8, not JSON, bad encoding
};

struct Error {
  ErrorKind kind = ErrorKind::transport;
  IoKind io = IoKind::other;
  std::uint16_t status = 0;  // set for ErrorKind::status
  std::string message;       // display text; never carries the URL (it may hold tokens)
};

class Request {
 public:
  Request(std::string method, std::string url);
  static Request get(std::string url) { return Request("GET", std::move(url)); }
  static Request post(std::string url, std::string body);

  // Sets a header, replacing one of the same name.
  Request& set(std::string_view name, std::string value);
  // Adds "X-Lorvix-Client" with the application version.
  Request& with_lorvix_client();
  Request& body(std::string bytes);
  // A body read from an open file while it is sent, never held in memory:
  // `length` bytes from the file's start, declared as the body's length.
  // Replaces a body given as bytes (and the other way round).
  Request& body_from_file(std::shared_ptr<const os::UniqueFd> file, std::uint64_t length);
  // Overrides, for this request, whether statuses of 400 and above fail.
  Request& status_as_error(bool on);
  // Follows redirects only within the request's own origin (scheme, host,
  // port); a redirect elsewhere fails the call with a transport error before
  // anything is sent there. For requests whose headers carry a credential.
  Request& same_origin_redirects();
  // Follows no redirect at all: a 3xx answer is the response.
  Request& no_redirects();
  // Most body bytes, counted after decoding, the call takes in (the head
  // already takes in the first ones); past them the transfer ends and the
  // read fails, or stops there for read_up_to. A reader's own limit can
  // only lower it. Up to kBombGuardAbove it also lifts the ratio stop.
  Request& body_limit(std::size_t bytes);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::vector<Header>& headers() const { return headers_; }
  const std::optional<std::string>& body() const { return body_; }
  struct FileBody {
    std::shared_ptr<const os::UniqueFd> file;
    std::uint64_t length = 0;
  };
  const std::optional<FileBody>& file_body() const { return file_body_; }
  std::optional<bool> status_as_error() const { return status_as_error_; }
  bool same_origin_only() const { return same_origin_only_; }
  bool follows_redirects() const { return follow_redirects_; }
  std::size_t body_limit() const { return body_limit_; }
  bool has_body_limit() const { return has_body_limit_; }

 private:
  std::string method_;
  std::string url_;
  std::vector<Header> headers_;
  std::optional<std::string> body_;
  std::optional<FileBody> file_body_;
  std::optional<bool> status_as_error_;
  bool same_origin_only_ = false;
  bool follow_redirects_ = true;
  std::size_t body_limit_ = kMaxStringBody;
  bool has_body_limit_ = false;  // body_limit was called
};

// The value of "X-Lorvix-Client" for a version: "desktop/" and the version
// up to its first "-" or "+", trimmed ("0.7.0-594" gives "desktop/0.7.0").
std::string lorvix_client_value(std::string_view version);

struct Transfer;

// The body of a response, read as it arrives. The agent's whole-call time
// limit keeps running while the body is read.
class BodyReader {
 public:
  explicit BodyReader(std::unique_ptr<Transfer> transfer);
  BodyReader(BodyReader&&) noexcept;
  BodyReader& operator=(BodyReader&&) noexcept;
  ~BodyReader();

  // Fills `out` with the next bytes; 0 at the end of the body. The
  // request's body limit bounds the whole body.
  Result<std::size_t, Error> read(std::span<char> out);
  // Reads on to the end, or fails once more than `limit` bytes arrive; the
  // transfer ends there, so no more than that is ever decoded.
  Result<std::string, Error> read_to_string(std::size_t limit);
  // Reads on to the end or to `limit` bytes, whichever comes first: a longer
  // body is cut there and the rest is not read. The bytes come as they
  // arrived, without a second copy. `on_bytes` sees every piece as it
  // arrives, while it is still warm (the last piece may reach past `limit`).
  Result<std::string, Error> read_up_to(std::size_t limit,
                                        const std::function<void(std::string_view)>& on_bytes = {});

 private:
  std::unique_ptr<Transfer> transfer_;
};

class Response {
 public:
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // The URL that answered, after redirects.
  const std::string& url() const;
  const std::vector<Header>& headers() const;
  // First header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;

  // The body without a size limit of its own.
  BodyReader into_reader() &&;
  // The body as UTF-8 text of at most kMaxStringBody bytes.
  Result<std::string, Error> into_string() &&;
  // The body (read as by into_string) parsed as JSON.
  Result<nlohmann::json, Error> into_json() &&;

 private:
  std::unique_ptr<Transfer> transfer_;
};

// Decides, when the agent is about to open a connection, whether the
// address may be used; the network guard is one.
struct ConnectGuard {
  std::function<bool(const sockaddr& address)> allows;
  // The failure text when every address of `host_and_port` was refused.
  std::function<std::string(std::string_view host_and_port)> refusal;
  std::size_t max_addresses = 16;  // addresses tried per host at most
};

struct Options {
  std::chrono::seconds timeout{30};  // the whole call, body included
  // Also bound the connection phase by `timeout` (the overall limit covers
  // it anyway; this makes a connect failure report as such).
  bool connect_timeout = true;
  bool status_as_error = false;
  bool https_only = false;
  // Take proxies from the standard environment variables; off means never
  // use a proxy.
  bool env_proxy = true;
  std::optional<ConnectGuard> guard;
  // Fail with a timeout once no byte has arrived for this long (long
  // downloads, whose whole-call limit must stay generous).
  std::optional<std::chrono::seconds> stall;
};

// An agent may be copied and shared by any number of threads; copies share
// the kept connections and the name cache.
class Agent {
 public:
  explicit Agent(Options options);

  // Sends the request and returns once the head of the final response
  // (after redirects) has arrived.
  Result<Response, Error> call(Request request) const;

  const Options& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The agent of calls to AI providers, the cloud services and the crash
// report service: every time limit is `timeout_secs`.
Agent configured_agent(std::uint64_t timeout_secs, bool status_as_error);
// configured_agent with statuses of 400 and above as failures.
Agent new_agent(std::uint64_t timeout_secs);

// Test seam: while a Route lives, requests whose URL starts with `base`
// (up to a "/", "?", "#" or the end) go to a loopback peer instead, and an
// agent with a connect guard may open connections to that one loopback
// port. A plain route rewrites the request URL to `loopback_base`: a
// redirect to an absolute URL on `base` would leave for the real host. A
// TLS route keeps the URL, so the host name still serves SNI and the
// certificate check, connects every connection to that host and port (the
// redirects to it too) to the loopback port, and trusts only the given root
// certificate there. A guarded agent passes a route's peer only for the
// name that route serves. Nothing but tests creates routes.
namespace testing {

class Route {
 public:
  // `loopback_base` must be "http://127.0.0.1:<port>" or "http://[::1]:<port>".
  static Result<Route, std::string> create(std::string base, std::string loopback_base);
  // `https_base` is an https origin; its peer listens on 127.0.0.1:`port`
  // with a certificate for the host that `root_pem` (PEM) has signed.
  static Result<Route, std::string> create_tls(std::string https_base, std::uint16_t port, std::string root_pem);
  // An http origin whose connections, redirects to it included, go to
  // 127.0.0.1:`port`; the URL keeps its name. `allowed`: a connect guard lets
  // that name reach the peer. `pinned`: the name merely resolves to
  // 127.0.0.1, so a guard refuses it as it would a real name resolving there.
  enum class Peer { allowed, pinned };
  static Result<Route, std::string> map_http(std::string http_origin, std::uint16_t port, Peer peer = Peer::allowed);
  Route(Route&&) noexcept;
  Route& operator=(Route&&) = delete;
  ~Route();

 private:
  explicit Route(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

}  // namespace testing

}  // namespace lorvix::http_agent
