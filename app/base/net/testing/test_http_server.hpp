// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real peer, on
// the application's server core: it answers through a handler callback, can
// delay, stream big bodies and redirect, and stops in its destructor. In its
// TLS mode a front of its own ends TLS (Beast's SSL stream) with the given
// certificate and passes each connection's bytes on to the plain server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvix::test_http_server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;

  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Keeps the answers given to it until released, from any thread (a peer
// that is busy until the test says otherwise).
class Hold {
 public:
  void release();
  bool released() const;
  // Runs `send` at release, or now when already released.
  void on_release(std::function<void()> send);

 private:
  mutable std::mutex mu_;
  bool released_ = false;                      // guarded by mu_
  std::vector<std::function<void()>> waiting_;  // guarded by mu_
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Wait this long before sending anything (a peer that is slow to answer).
  std::chrono::milliseconds delay{0};
  // Wait this long between the head and the body (a body that stalls).
  std::chrono::milliseconds body_delay{0};
  // With body_delay: send this many bytes of the body first, then stall.
  std::uint64_t stall_after = 0;
  // Close the connection instead of answering (after the delay).
  bool drop = false;
  // Send nothing until this is released; the delay runs after that.
  std::shared_ptr<Hold> hold;
  // Called on the server thread just before the answer goes out (or the
  // connection is dropped), after every wait.
  std::function<void()> on_send;

  static Response text(std::string body, int status = 200);
  static Response redirect(std::string location, int status = 302);
};

using Handler = std::function<Response(const Request&)>;

// A server certificate (with its chain) and its private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class Server {
 public:
  // Listens on 127.0.0.1 with a port chosen by the system, keep-alive
  // honoured; the callback runs on the server thread and must not block.
  explicit Server(Handler handler);
  // The same behind TLS with `identity`; port() and base_url() are the TLS side's.
  Server(Handler handler, TlsIdentity identity);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://…" in the TLS mode.
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  std::size_t connections() const;  // accepted so far (by the TLS front when there is one)
  std::size_t requests() const;     // answered or being answered so far

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lorvix::test_http_server
