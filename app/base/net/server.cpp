// The server core on Boost.Beast: one io_context on the server thread, the
// accept loop with its connection slots, the file body read on the pool, and
// the server's start and stop. The sessions of the connections are in
// server_session.cpp and server_write.cpp; who owns what is in
// server_session.hpp.
#include "app/base/net/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/base/net/server_session.hpp"
#include "core/base/ascii.hpp"

namespace lorvix::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

namespace {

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
