// The test server on the server core: the callback's answer goes out after
// its delay (a timer of the server), and a body delay becomes a body stream
// that holds its first piece back. Stopping cancels every wait.
#include "app/base/net/testing/test_http_server.hpp"

#include <array>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>

#include "app/base/net/server.hpp"
#include "core/base/ascii.hpp"

namespace lorvix::test_http_server {

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return v;
  return std::nullopt;
}

Response Response::text(std::string body, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The callbacks are swapped out under the lock and run after it is let go, so one that calls back
// into this Hold does not deadlock on the mutex. A second release() finds the list empty and sends
// nothing twice.
void Hold::release() {
  std::vector<std::function<void()>> sends;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    sends.swap(waiting_);
  }
  for (auto& send : sends) send();
}

bool Hold::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

void Hold::on_release(std::function<void()> send) {
  {
    std::lock_guard lock(mu_);
    // The check and the push share one lock with release(): a send is either in the list before
    // release() swaps it out, or it sees released_ and runs below. None can be left waiting after
    // the release.
    if (!released_) return waiting_.push_back(std::move(send));
  }
  send();
}

namespace {

// The body, held back for `delay` before its first piece (or before the
// first piece from `after` on).
class StallingBody final : public net::BodyStream {
 public:
  StallingBody(std::string body, std::chrono::milliseconds delay, std::uint64_t after)
      : body_(std::move(body)), delay_(delay), after_(after) {}
  std::uint64_t size() const override { return body_.size(); }
  void read(std::uint64_t offset, std::shared_ptr<std::string> piece, const net::Responder& via,
            std::function<void(bool)> done) override {
    // The size of `piece` on entry is how much may be read, and a piece never crosses `after_`.
    // With a 10-byte body, after_ 4 and pieces of 8, read(0) gives 4 bytes at once; read(4) asks
    // for 8, and assign() cuts that to the 6 left.
    const std::uint64_t want = after_ > offset ? std::min<std::uint64_t>(piece->size(), after_ - offset) : piece->size();
    piece->assign(body_, offset, want);
    // Only the first piece that starts at or past `after_` waits. With after_ 0 that is the very
    // first one, so the head goes out alone.
    if (offset < after_ || stalled_) return done(true);
    stalled_ = true;
    via.after(delay_, [done = std::move(done)] { done(true); });
  }

 private:
  std::string body_;
  std::chrono::milliseconds delay_;
  std::uint64_t after_ = 0;
  bool stalled_ = false;  // read() calls come one at a time, on one response
};

class Answering final : public net::Handler {
 public:
  explicit Answering(test_http_server::Handler h) : handler(std::move(h)) {}

  void handle(net::Request in, net::Responder respond) override {
    // Counted before the callback runs, so a request that is later held, delayed or dropped is in
    // the number too. Atomic because a test may read it from its own thread.
    ++requests;
    Request req{.method = std::move(in.method), .target = std::move(in.target), .headers = std::move(in.headers),
                .body = std::move(in.body)};
    Response out = handler(req);
    net::Response answer{static_cast<unsigned>(out.status), std::move(out.headers), {}, nullptr};
    // Without a body delay the body goes out in one go and stall_after has no effect.
    if (out.body_delay.count() > 0) answer.stream = std::make_shared<StallingBody>(std::move(out.body), out.body_delay, out.stall_after);
    else answer.body = std::move(out.body);
    // The waits nest in a fixed order: the hold, then the delay, then on_send, then the drop or
    // the answer. Each stage moves the answer on to the next, so the chain can run only once.
    auto send = [respond, answer = std::move(answer), drop = out.drop, delay = out.delay,
                 on_send = std::move(out.on_send)]() mutable {
      auto go = [respond, answer = std::move(answer), drop, on_send = std::move(on_send)]() mutable {
        if (on_send) on_send();
        if (drop) return respond.drop();
        respond(std::move(answer));
      };
      if (delay.count() == 0) return go();
      respond.after(delay, std::move(go));
    };
    // The Hold gets the whole chain, so the delay starts counting at the release and not when the
    // request came in.
    if (out.hold) return out.hold->on_release(std::move(send));
    send();
  }

  test_http_server::Handler handler;
  std::atomic<std::size_t> requests{0};
};

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class TlsFront;

// One TLS connection and its plain twin to the server core; bytes go both
// ways until either side ends, and then both close. Front thread only.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket socket, asio::ssl::context& ctx, TlsFront& front);
  ~Tunnel();
  void start();
  void close();

 private:
  void pump_up();
  void pump_down();

  beast::ssl_stream<beast::tcp_stream> tls_;
  tcp::socket plain_;
  // One buffer for each direction is enough: a pump reads again only after its write has finished,
  // so bytes still being sent are not overwritten.
  std::array<char, 16 * 1024> up_{}, down_{};
  TlsFront& front_;
};

// The TLS side: its own io_context on its own thread, stopped and joined by
// the destructor.
class TlsFront {
 public:
  // The port is read back and the first accept queued before the thread starts. port() therefore
  // needs no lock, and run() finds work waiting instead of returning at once. A certificate or key
  // that does not load throws here, before there is a thread to join.
  TlsFront(const TlsIdentity& identity, std::uint16_t plain_port) : plain_port_(plain_port) {
    ctx_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3);
    ctx_.use_certificate_chain(asio::buffer(identity.cert_pem));
    ctx_.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem);
    const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(any.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(any);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Sockets and live_ belong to the front thread, so the closing is posted there and the
  // destructor waits for it in join().
  ~TlsFront() {
    asio::post(io_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      // close() shuts the sockets but leaves live_ alone, so the loop's iterator stays valid. The
      // tunnels go later, when their aborted handlers are destroyed with io_, and each then erases
      // itself from live_.
      for (Tunnel* t : live_) t->close();
      io_.stop();
    });
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t plain_port() const { return plain_port_; }
  std::size_t accepted() const { return accepted_; }
  std::set<Tunnel*>& live() { return live_; }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Closing the acceptor ends the loop here, as does any other accept error.
      if (ec) return;
      ++accepted_;
      // Nobody stores the shared pointer: the handlers of the pending operations hold the tunnel,
      // and it is destroyed when the last of them is gone.
      std::make_shared<Tunnel>(std::move(socket), ctx_, *this)->start();
      accept();
    });
  }

  std::uint16_t plain_port_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::set<Tunnel*> live_;  // front thread only; for closing them at stop
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  // Declared after the state its pending operations release, so destroyed first.
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

Tunnel::Tunnel(tcp::socket socket, asio::ssl::context& ctx, TlsFront& front)
    : tls_(beast::tcp_stream(std::move(socket)), ctx), plain_(tls_.get_executor()), front_(front) {
  // A raw pointer, so the set does not keep a tunnel alive; the destructor takes it out again
  // before it could dangle.
  front_.live().insert(this);
}

Tunnel::~Tunnel() { front_.live().erase(this); }

// May run several times, as both pumps and the front's destructor can call it; the error codes are
// ignored. Operations still pending then finish with an error and let go of the tunnel.
void Tunnel::close() {
  beast::error_code ec;
  beast::get_lowest_layer(tls_).socket().close(ec);
  plain_.close(ec);
}

// Needs a shared_ptr to own the tunnel already, so it cannot be called from the constructor. The
// server core is connected to only after the handshake: a client that refuses the certificate
// counts as accepted by the front but never reaches the core.
void Tunnel::start() {
  tls_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->close();
    const tcp::endpoint plain(asio::ip::make_address("127.0.0.1"), self->front_.plain_port());
    self->plain_.async_connect(plain, [self](beast::error_code cec) {
      if (cec) return self->close();
      beast::error_code nodelay;
      self->plain_.set_option(tcp::no_delay(true), nodelay);
      // From here the two directions run independently, each with its own reference to the tunnel.
      self->pump_up();
      self->pump_down();
    });
  });
}

void Tunnel::pump_up() {
  tls_.async_read_some(asio::buffer(up_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) {
      // The client is done: the server core sees the end of its requests.
      beast::error_code sec;
      // Only the sending half is closed, so an answer still under way can come down. pump_down()
      // closes both sockets once the core ends its side.
      self->plain_.shutdown(tcp::socket::shutdown_send, sec);
      return;
    }
    asio::async_write(self->plain_, asio::buffer(self->up_.data(), n), [self](beast::error_code wec, std::size_t) {
      if (wec) return self->close();
      self->pump_up();
    });
  });
}

void Tunnel::pump_down() {
  plain_.async_read_some(asio::buffer(down_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->close();  // the server closed (or dropped) the connection
    asio::async_write(self->tls_, asio::buffer(self->down_.data(), n), [self](beast::error_code wec, std::size_t) {
      if (wec) return self->close();
      self->pump_down();
    });
  });
}

}  // namespace

struct Server::State {
  std::shared_ptr<Answering> answering;
  std::shared_ptr<net::Server> server;
  std::unique_ptr<TlsFront> tls;  // stopped before the server
};

Server::Server(Handler handler) : state_(std::make_unique<State>()) {
  state_->answering = std::make_shared<Answering>(std::move(handler));
  // Big bodies are the point of some tests.
  auto started = net::Server::start(net::Options{.body_limit = 256u * 1024 * 1024}, state_->answering);
  if (!started) throw std::runtime_error("test server: " + started.error().to_string());
  state_->server = std::move(*started);
}

// The delegated constructor has finished by the time the body runs, so if TlsFront throws, ~Server
// still runs and stops the plain server.
Server::Server(Handler handler, TlsIdentity identity) : Server(std::move(handler)) {
  state_->tls = std::make_unique<TlsFront>(identity, state_->server->port());
}

Server::~Server() {
  // The front goes first and its thread is joined, so no tunnel is still passing bytes when the
  // core stops. In plain mode the pointer is null and reset() does nothing.
  state_->tls.reset();
  state_->server->stop();
}

std::uint16_t Server::port() const { return state_->tls ? state_->tls->port() : state_->server->port(); }
std::string Server::base_url() const {
  return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}
std::size_t Server::connections() const {
  return state_->tls ? state_->tls->accepted() : state_->server->connections_accepted();
}
std::size_t Server::requests() const { return state_->answering->requests; }

}  // namespace lorvix::test_http_server
