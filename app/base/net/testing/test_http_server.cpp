// Thread-per-connection HTTP/1.1 test server on Boost.Beast. Blocking calls
// are woken for shutdown by shutting the sockets down, and delays wait on a
// condition variable so that the destructor never waits them out.
#include "app/base/net/testing/test_http_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lorvix::test_http_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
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

struct Server::State {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> requests{0};

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;
  std::thread acceptor_thread;

  // Waits for `d` or shutdown; false when the server is stopping.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      ++connections;
      sockets.push_back(socket);
      workers.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u * 1024 * 1024);
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      auto& in = parser.get();
      ++requests;
      Request req{.method = std::string(in.method_string()),
                  .target = std::string(in.target()),
                  .headers = {},
                  .body = in.body()};
      for (const auto& field : in) req.headers.emplace_back(field.name_string(), field.value());
      Response out = handler(req);
      if (out.delay.count() > 0 && !wait(out.delay)) return;

      http::response<http::string_body> res{static_cast<http::status>(out.status), in.version()};
      for (const auto& [k, v] : out.headers) res.insert(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(in.keep_alive());
      res.prepare_payload();
      http::response_serializer<http::string_body> sr{res};
      if (out.body_delay.count() > 0) {
        http::write_header(socket, sr, ec);
        if (ec || !wait(out.body_delay)) return;
      }
      http::write(socket, sr, ec);
      if (ec || !res.keep_alive()) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
  }
};

Server::Server(Handler handler) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.handler = std::move(handler);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.acceptor_thread = std::thread([&s] { s.accept_loop(); });
}

Server::~Server() {
  auto& s = *state_;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    // shutdown(2) wakes a thread blocked in accept or read on Linux.
    ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
    for (auto& socket : s.sockets) ::shutdown(socket->native_handle(), SHUT_RDWR);
  }
  s.cv.notify_all();
  s.acceptor_thread.join();
  {
    std::lock_guard lock(s.mu);
    workers.swap(s.workers);
  }
  for (auto& t : workers) t.join();
}

std::uint16_t Server::port() const { return state_->port; }
std::string Server::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::size_t Server::connections() const { return state_->connections; }
std::size_t Server::requests() const { return state_->requests; }

}  // namespace lorvix::test_http_server
