// The test server on the server core: the callback's answer goes out after
// its delay (a timer of the server), and a body delay becomes a body stream
// that holds its first piece back. Stopping cancels every wait.
#include "app/base/net/testing/test_http_server.hpp"

#include <atomic>
#include <stdexcept>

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
    if (!released_) return waiting_.push_back(std::move(send));
  }
  send();
}

namespace {

// The body, held back for `delay` before its first piece.
class StallingBody final : public net::BodyStream {
 public:
  StallingBody(std::string body, std::chrono::milliseconds delay) : body_(std::move(body)), delay_(delay) {}
  std::uint64_t size() const override { return body_.size(); }
  void read(std::uint64_t offset, std::shared_ptr<std::string> piece, const net::Responder& via,
            std::function<void(bool)> done) override {
    piece->assign(body_, offset, piece->size());
    if (offset > 0) return done(true);
    via.after(delay_, [done = std::move(done)] { done(true); });
  }

 private:
  std::string body_;
  std::chrono::milliseconds delay_;
};

class Answering final : public net::Handler {
 public:
  explicit Answering(test_http_server::Handler h) : handler(std::move(h)) {}

  void handle(net::Request in, net::Responder respond) override {
    ++requests;
    Request req{.method = std::move(in.method), .target = std::move(in.target), .headers = std::move(in.headers),
                .body = std::move(in.body)};
    Response out = handler(req);
    net::Response answer{static_cast<unsigned>(out.status), std::move(out.headers), {}, nullptr};
    if (out.body_delay.count() > 0) answer.stream = std::make_shared<StallingBody>(std::move(out.body), out.body_delay);
    else answer.body = std::move(out.body);
    auto send = [respond, answer = std::move(answer), drop = out.drop, delay = out.delay]() mutable {
      auto go = [respond, answer = std::move(answer), drop]() mutable {
        if (drop) return respond.drop();
        respond(std::move(answer));
      };
      if (delay.count() == 0) return go();
      respond.after(delay, std::move(go));
    };
    if (out.hold) return out.hold->on_release(std::move(send));
    send();
  }

  test_http_server::Handler handler;
  std::atomic<std::size_t> requests{0};
};

}  // namespace

struct Server::State {
  std::shared_ptr<Answering> answering;
  std::shared_ptr<net::Server> server;
};

Server::Server(Handler handler) : state_(std::make_unique<State>()) {
  state_->answering = std::make_shared<Answering>(std::move(handler));
  // Big bodies are the point of some tests.
  auto started = net::Server::start(net::Options{.body_limit = 256u * 1024 * 1024}, state_->answering);
  if (!started) throw std::runtime_error("test server: " + started.error().to_string());
  state_->server = std::move(*started);
}

Server::~Server() { state_->server->stop(); }

std::uint16_t Server::port() const { return state_->server->port(); }
std::string Server::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::size_t Server::connections() const { return state_->server->connections_accepted(); }
std::size_t Server::requests() const { return state_->answering->requests; }

}  // namespace lorvix::test_http_server
