// The one HTTP/1.1 server core of the application: a listener (loopback and
// a port chosen by the system unless told otherwise), an accept loop that
// keeps at most a fixed number of connections, a time limit on reading each
// request head, keep-alive, and a handler that answers now or later with a
// body in memory or streamed in pieces (a file window read on the blocking
// pool). The server runs one io_context on a thread of its own; stop posts
// the stop to that thread and joins it. Servers started with a runtime are
// stopped by it at shutdown, and their blocking work runs on its pool.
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
#include <thread>
#include <utility>
#include <vector>

#include "app/base/error.hpp"
#include "app/base/os/unique_fd.hpp"
#include "app/base/runtime.hpp"
#include "core/base/result.hpp"

namespace lorvix::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a request arrived without its body.
enum class Oversize {
  none,
  announced,  // Content-Length above the limit: nothing of the body was read
  read,       // the body grew past the limit while it was read (chunked)
};

struct Request {
  std::string method;
  std::string target;  // as sent: origin or absolute form, query included
  Headers headers;
  std::string body;
  std::string peer;  // the TCP peer's address, without the port
  Oversize oversize = Oversize::none;  // only with Options::hand_over_oversize

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

class Responder;

// A body sent in pieces while the response goes out, so that memory stays
// flat whatever its size.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The length promised in Content-Length.
  virtual std::uint64_t size() const = 0;
  // Fills all of `piece` (its size is the length wanted) with the bytes from
  // `offset` and calls `done(true)`, or `done(false)` when they cannot be had
  // (the connection then ends: the length was promised). One buffer serves
  // every piece of a response. `via` runs blocking work and timers for it.
  virtual void read(std::uint64_t offset, std::shared_ptr<std::string> piece, const Responder& via,
                    std::function<void(bool)> done) = 0;
};

// `length` bytes of an open file from `offset`, read on the blocking pool.
std::shared_ptr<BodyStream> file_body(os::UniqueFd fd, std::uint64_t offset, std::uint64_t length);

// An answer before the server adds Date and Content-Length.
struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodyStream> stream;  // sent instead of `body` when set

  std::uint64_t content_length() const { return stream ? stream->size() : body.size(); }
};

namespace detail {
struct Core;
class Session;
}  // namespace detail

// The way back to one request's connection. Copies may go to other threads.
class Responder {
 public:
  // Sends the answer, from any thread; only the first call counts. Nothing
  // is sent once the server has stopped or the peer has gone.
  void operator()(Response response) const;
  // Runs `work` where it may block: on the runtime's pool, or right here when
  // the server has no runtime.
  void run_blocking(std::function<void()> work) const;
  // Runs `fn` on the server thread after `delay`, unless the server stops first.
  void after(std::chrono::milliseconds delay, std::function<void()> fn) const;
  // Closes the connection instead of answering (a peer that fails in the
  // middle of an exchange, as the tests of its callers need one).
  void drop() const;

 private:
  friend class detail::Session;
  Responder(std::weak_ptr<detail::Core> core, std::weak_ptr<detail::Session> session, std::uint64_t request)
      : core_(std::move(core)), session_(std::move(session)), request_(request) {}
  // Weak: nothing waiting in the server's queue may keep the server alive.
  std::weak_ptr<detail::Core> core_;
  std::weak_ptr<detail::Session> session_;
  std::uint64_t request_;  // which request of the connection this answers; 0 answers none
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Called on the server thread for every complete request; answers through
  // `respond`, at once or later.
  virtual void handle(Request request, Responder respond) = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: chosen by the system
  std::size_t max_connections = 64;
  // While every connection is taken and another client waits, close the
  // connection that has been idle longest (waiting for a request of which no
  // byte came yet) to make room, instead of leaving the newcomer in the
  // backlog until a connection ends.
  bool close_idle_when_full = false;
  std::chrono::milliseconds head_timeout{30'000};
  std::size_t body_limit = 1 << 20;  // larger request bodies end the connection
  // Answer a body over the limit with 413 before closing, instead of closing
  // without a word.
  bool answer_too_large = false;
  // Hand a request whose body is over the limit to the handler, with an
  // empty body and `oversize` set, instead; the connection closes after
  // the answer.
  bool hand_over_oversize = false;
  // Called on the server thread, with the system's text, when the accept
  // loop gives up by itself (an error that retrying cannot mend); the server
  // then counts as stopped. Transient accept errors (out of descriptors or
  // memory, an aborted connection) are retried, with a pause when resources
  // ran out.
  std::function<void(std::string_view)> on_accept_loop_end;
};

class Server final : public runtime::Service {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Listens and starts the server thread. With `runtime`, blocking work runs
  // on its pool and the runtime stops the server at shutdown.
  static Result<std::shared_ptr<Server>, AppError> start(Options options, std::shared_ptr<Handler> handler,
                                                         runtime::Runtime* runtime = nullptr);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection and joins the server thread.
  // Idempotent; not from the server thread itself.
  void stop() override;
  // Tells the server thread to stop and lets it end on its own, without
  // waiting; for an owner that must not block. Later stops return at once.
  void stop_without_waiting();
  // False once stopped, or once the accept loop gave up by itself.
  bool is_running() const;
  // Connections accepted since the start.
  std::size_t connections_accepted() const;
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  // Made by start only.
  Server(Key, std::shared_ptr<detail::Core> core, std::string host, std::uint16_t port);

 private:
  void end_thread(bool wait);
  std::shared_ptr<detail::Core> core_;
  std::string host_;
  std::uint16_t port_;
  std::mutex stop_mutex_;  // one stop at a time
  std::thread thread_;     // runs the io_context; joined by stop
};

}  // namespace lorvix::net
