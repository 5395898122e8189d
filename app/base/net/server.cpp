// The server core on Boost.Beast: one io_context on the server thread, the
// accept loop with its connection slots, sessions that read a head within the
// time limit and write the answer, and the file body read on the pool.
//
// Ownership: the Server owns the Core (io_context, acceptor, slots). Sessions
// belong to the io_context's pending operations, or to the Core while they
// wait for their handler's answer or a piece of their body. Everything else (Responders, work on the pool, operations
// waiting in the queue) refers to the Core and the sessions weakly or by a
// plain pointer that the queue itself keeps valid, so no cycle keeps a
// stopped server alive and a late answer finds nothing to write into.
#include "app/base/net/server.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <thread>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/base/ascii.hpp"

namespace lorvix::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

namespace {

std::string http_date() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view sv(beast::string_view v) { return std::string_view(v.data(), v.size()); }

class FileBody final : public BodyStream, public std::enable_shared_from_this<FileBody> {
 public:
  FileBody(os::UniqueFd fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::move(fd)), offset_(offset), length_(length) {}

  std::uint64_t size() const override { return length_; }

  void read(std::uint64_t offset, std::shared_ptr<std::string> piece, const Responder& via,
            std::function<void(bool)> done) override {
    via.run_blocking([self = shared_from_this(), offset, piece = std::move(piece), done = std::move(done)] {
      const std::size_t length = piece->size();
      std::size_t got = 0;
      while (got < length) {
        const ssize_t n = ::pread(self->fd_.get(), piece->data() + got, length - got,
                                  static_cast<off_t>(self->offset_ + offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      done(got == length);
    });
  }

 private:
  os::UniqueFd fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

}  // namespace

std::shared_ptr<BodyStream> file_body(os::UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
  return std::make_shared<FileBody>(std::move(fd), offset, length);
}

namespace detail {

struct Core : std::enable_shared_from_this<Core> {
  Core(Options o, std::shared_ptr<Handler> h, runtime::Runtime* rt)
      : options(std::move(o)), handler(std::move(h)), runtime(rt) {}

  void next_accept();
  void accept_failed(const beast::error_code& ec);
  void release_slot();
  void finish();
  // While full: when a client waits, the longest idle session makes room.
  void watch_for_newcomer();
  bool close_longest_idle();

  static constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

  const Options options;
  const std::shared_ptr<Handler> handler;
  runtime::Runtime* const runtime;
  std::atomic<bool> running{true};
  std::atomic<std::size_t> accepted{0};

  // Server thread only.
  std::size_t active = 0;
  bool waiting_for_slot = false;
  bool watching = false;  // a wait for a client in the backlog is under way
  bool newcomer = false;  // a client waits, and no session was idle to make room
  bool done = false;
  std::unordered_set<Session*> live;                     // every session, for closing them at stop
  // Sessions that wait for their handler's answer or a piece of their body:
  // nothing else holds them then.
  std::unordered_set<std::shared_ptr<Session>> parked;
  std::unordered_set<asio::steady_timer*> timers;        // pending Responder::after delays

  // Declared last: destroyed first, while the state above still exists for
  // the sessions its pending operations release.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
};

// One connection: read a head within the time limit, hand it to the
// handler, write the answer, repeat while the peer keeps the connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Core& core) : stream_(std::move(socket)), core_(core) {
    core_.live.insert(this);
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string();
  }
  ~Session() {
    core_.live.erase(this);
    core_.release_slot();
  }

  void read_next() {
    parser_.emplace();
    parser_->body_limit(core_.options.body_limit);
    stream_.expires_after(core_.options.head_timeout);
    waiting_since_ = std::chrono::steady_clock::now();
    reading_head_ = true;
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    if (core_.newcomer) core_.watch_for_newcomer();
  }

  // Waiting for a request of which nothing has come yet (nothing taken by
  // the parser, nothing waiting for it in the buffer).
  std::optional<std::chrono::steady_clock::time_point> idle_since() const {
    if (!reading_head_ || parser_->got_some() || buffer_.size() != 0) return std::nullopt;
    return waiting_since_;
  }

  void close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  // On the server thread: the handler's answer to request number `request`.
  void answer(std::uint64_t request, Response response) {
    // Answered before (the connection may already wait for its next request),
    // or the server stopped.
    if (request != request_ || !awaiting_answer_) return;
    awaiting_answer_ = false;
    auto self = shared_from_this();
    if (core_.parked.erase(self) == 0) return;
    send(std::make_shared<Response>(std::move(response)));
  }

  // On the server thread: request number `request` gets no answer; the
  // connection ends.
  void drop(std::uint64_t request) {
    if (request != request_ || !awaiting_answer_) return;
    awaiting_answer_ = false;
    close();
    core_.parked.erase(shared_from_this());
  }

 private:
  void on_read(beast::error_code ec) {
    reading_head_ = false;
    Oversize oversize = Oversize::none;
    if (ec == http::error::body_limit) {
      if (core_.options.hand_over_oversize) {
        // An announced length is refused while the head is still being
        // finished (its fields are all there); a body that grows too large
        // is refused after.
        oversize = parser_->is_header_done() ? Oversize::read : Oversize::announced;
        ec = {};
      } else if (core_.options.answer_too_large) {
        return refuse_too_large();
      }
    }
    if (ec) return;  // closed, broken, too large or timed out: the session ends here
    stream_.expires_never();
    auto& in = parser_->get();
    keep_alive_ = in.keep_alive();
    if (oversize != Oversize::none) {
      keep_alive_ = false;
      draining_ = true;
    }
    Request request{std::string(sv(in.method_string())), std::string(sv(in.target())), {},
                    oversize == Oversize::none ? std::move(in.body()) : std::string(), peer_, oversize};
    for (const auto& field : in) request.headers.emplace_back(sv(field.name_string()), sv(field.value()));
    auto self = shared_from_this();
    core_.parked.insert(self);
    ++request_;
    awaiting_answer_ = true;
    try {
      core_.handler->handle(std::move(request), Responder(core_.weak_from_this(), self, request_));
    } catch (const std::exception&) {
      answer(request_, Response{500, {}, {}, nullptr});
    }
  }

  void send(std::shared_ptr<Response> response) {
    head_ = {};
    head_.version(11);
    head_.result(response->status);
    head_.set(http::field::date, http_date());
    for (const auto& [name, value] : response->headers) head_.set(name, value);
    head_.set(http::field::content_length, std::to_string(response->content_length()));
    http::async_write(stream_, head_, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!response->stream) {
        asio::async_write(self->stream_, asio::buffer(response->body), [self, response](beast::error_code wec, std::size_t) {
          if (!wec) self->after_reply();
        });
        return;
      }
      self->send_piece(response, 0);
    });
  }

  // Asks the stream for the next piece and writes it; one piece in flight per
  // connection keeps memory flat.
  void send_piece(std::shared_ptr<Response> response, std::uint64_t sent) {
    const std::uint64_t total = response->stream->size();
    if (sent == total) return after_reply();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total - sent));
    std::weak_ptr<Session> weak = weak_from_this();
    std::weak_ptr<Core> core = core_.weak_from_this();
    core_.parked.insert(shared_from_this());
    // The buffer is shared with the reader, which may outlive a stopped server.
    if (!piece_) piece_ = std::make_shared<std::string>();
    piece_->resize(want);
    response->stream->read(sent, piece_, Responder(core, weak, 0), [core, weak, response, sent](bool filled) {
      auto alive = core.lock();
      if (!alive) return;
      asio::post(alive->io, [weak, response, sent, filled] {
        auto self = weak.lock();
        if (!self || self->core_.parked.erase(self) == 0) return;  // the server stopped meanwhile
        // The head promised the length: a missing piece can only end the connection.
        if (!filled) return;
        asio::async_write(self->stream_, asio::buffer(*self->piece_),
                          [self, response, sent](beast::error_code ec, std::size_t n) {
                            if (!ec) self->send_piece(response, sent + n);
                          });
      });
    });
  }

  // 413, then the rest of what the peer sends is read and dropped for a
  // short while, so that closing does not reset the connection before the
  // peer has read the answer.
  void refuse_too_large() {
    keep_alive_ = false;
    draining_ = true;
    send(std::make_shared<Response>(Response{413, {}, {}, nullptr}));
  }

  void drain() {
    stream_.expires_after(kDrainFor);
    if (!piece_) piece_ = std::make_shared<std::string>();
    piece_->resize(16 * 1024);
    stream_.async_read_some(asio::buffer(*piece_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->drain_more();
    });
  }
  void drain_more() {
    stream_.async_read_some(asio::buffer(*piece_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->drain_more();
    });
  }

  void after_reply() {
    if (!keep_alive_) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      if (draining_) drain();
      return;
    }
    read_next();
  }

  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr auto kDrainFor = std::chrono::seconds(2);
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> head_;
  std::shared_ptr<std::string> piece_;  // the piece of a body stream being sent
  std::string peer_;
  bool keep_alive_ = false;
  bool reading_head_ = false;     // waiting for the next request
  std::chrono::steady_clock::time_point waiting_since_;
  bool draining_ = false;         // a refused body is being read and dropped
  std::uint64_t request_ = 0;     // requests read on this connection
  bool awaiting_answer_ = false;  // the handler has not answered request_ yet
  Core& core_;
};

void Core::next_accept() {
  if (done) return;
  if (!running.load()) return finish();
  if (active >= options.max_connections) {
    waiting_for_slot = true;
    if (options.close_idle_when_full) watch_for_newcomer();
    return;
  }
  ++active;
  // The queue keeps the Core alive as long as this operation waits in it.
  acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
    if (self->done) return;
    if (ec) {
      --self->active;
      return self->accept_failed(ec);
    }
    ++self->accepted;
    // A head and its body go out as two writes: without this the body waits
    // for the peer's delayed acknowledgement of the head, some 40 ms a reply.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    std::make_shared<Session>(std::move(socket), *self)->read_next();
    self->next_accept();
  });
}

namespace {

// Errors after which the next accept may well succeed: a connection that
// went away before it was taken, or resources that may be freed again.
bool resource_shortage(const beast::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}
bool passing(const beast::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == ECONNABORTED || v == EINTR || v == EAGAIN || v == EPROTO || v == EPERM || v == ETIMEDOUT);
}

}  // namespace

void Core::accept_failed(const beast::error_code& ec) {
  if (passing(ec)) return next_accept();
  if (resource_shortage(ec)) {
    auto timer = std::make_shared<asio::steady_timer>(io, kAcceptBackoff);
    timers.insert(timer.get());
    timer->async_wait([this, timer](beast::error_code wec) {
      timers.erase(timer.get());
      if (!wec && !done) next_accept();
    });
    return;
  }
  if (options.on_accept_loop_end) options.on_accept_loop_end(ec.message());
  finish();
}

void Core::watch_for_newcomer() {
  if (watching || done) return;
  watching = true;
  newcomer = false;
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    watching = false;
    if (done || ec || !waiting_for_slot) return;
    // None idle: the next session to wait for a request makes room.
    if (!close_longest_idle()) newcomer = true;
  });
}

bool Core::close_longest_idle() {
  Session* longest = nullptr;
  std::chrono::steady_clock::time_point since;
  for (Session* s : live) {
    const auto idle = s->idle_since();
    if (idle && (!longest || *idle < since)) {
      longest = s;
      since = *idle;
    }
  }
  // Its read ends with the closed socket, and the session with it: the slot frees.
  if (longest) longest->close();
  return longest != nullptr;
}

void Core::release_slot() {
  --active;
  if (waiting_for_slot && !done) {
    waiting_for_slot = false;
    next_accept();
  }
}

void Core::finish() {
  if (done) return;
  done = true;
  running = false;
  beast::error_code ec;
  acceptor.close(ec);
  for (Session* s : live) s->close();
  for (auto* t : timers) t->cancel();
  parked.clear();
  io.stop();
}

}  // namespace detail

void Responder::operator()(Response response) const {
  auto core = core_.lock();
  if (!core) return;
  asio::post(core->io, [session = session_, request = request_, response = std::move(response)]() mutable {
    if (auto s = session.lock()) s->answer(request, std::move(response));
  });
}

void Responder::drop() const {
  auto core = core_.lock();
  if (!core) return;
  asio::post(core->io, [session = session_, request = request_] {
    if (auto s = session.lock()) s->drop(request);
  });
}

void Responder::run_blocking(std::function<void()> work) const {
  auto core = core_.lock();
  if (core && core->runtime && core->runtime->submit(work)) return;
  work();
}

void Responder::after(std::chrono::milliseconds delay, std::function<void()> fn) const {
  auto core = core_.lock();
  if (!core) return;
  asio::post(core->io, [core = core.get(), delay, fn = std::move(fn)]() mutable {
    if (core->done) return;
    auto timer = std::make_shared<asio::steady_timer>(core->io, delay);
    core->timers.insert(timer.get());
    timer->async_wait([core, timer, fn = std::move(fn)](beast::error_code ec) {
      core->timers.erase(timer.get());
      if (!ec && !core->done) fn();
    });
  });
}

namespace {

// The system's own text, as the callers report it.
AppError start_error(const beast::error_code& ec) { return AppError::io(ec.message()); }

}  // namespace

Result<std::shared_ptr<Server>, AppError> Server::start(Options options, std::shared_ptr<Handler> handler,
                                                        runtime::Runtime* runtime) {
  const std::string host = options.host;
  std::shared_ptr<detail::Core> core;
  try {
    core = std::make_shared<detail::Core>(std::move(options), std::move(handler), runtime);
  } catch (const std::system_error& e) {
    return fail(AppError::io(e.what()));  // no event loop could be made
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail(start_error(ec));
  const tcp::endpoint endpoint(address, core->options.port);
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(start_error(ec));
  const std::uint16_t port = core->acceptor.local_endpoint(ec).port();
  if (ec) return fail(start_error(ec));

  auto server = std::make_shared<Server>(Key(), core, host, port);
  asio::post(core->io, [c = core.get()] { c->next_accept(); });
  try {
    // The thread shares the Core: a server told to stop without waiting
    // may be gone before its thread ends.
    server->thread_ = std::thread([core] {
      core->io.run();
      core->running = false;
    });
  } catch (const std::system_error& e) {
    return fail(AppError::io(e.what()));
  }
  if (runtime) runtime->adopt(server);
  return server;
}

Server::Server(Key, std::shared_ptr<detail::Core> core, std::string host, std::uint16_t port)
    : core_(std::move(core)), host_(std::move(host)), port_(port) {}

Server::~Server() { stop(); }

void Server::stop() { end_thread(/*wait=*/true); }

void Server::stop_without_waiting() { end_thread(/*wait=*/false); }

void Server::end_thread(bool wait) {
  std::lock_guard lock(stop_mutex_);
  if (!thread_.joinable()) return;
  core_->running = false;
  asio::post(core_->io, [c = core_.get()] { c->finish(); });
  if (wait) thread_.join();
  else thread_.detach();
}

bool Server::is_running() const { return core_->running.load(); }

std::size_t Server::connections_accepted() const { return core_->accepted.load(); }

}  // namespace lorvix::net
