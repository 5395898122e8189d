// A connection of the server core: reading each request head within the
// time limit and its body, handing it to the handler, and the refusal of a
// body over the limit.
#include "app/base/net/server_session.hpp"

#include <exception>

#include <boost/beast/http/read.hpp>

namespace lorvix::net::detail {

namespace {
std::string_view sv(beast::string_view v) { return std::string_view(v.data(), v.size()); }
}  // namespace

Session::Session(tcp::socket socket, Core& core) : stream_(std::move(socket)), core_(core) {
  core_.live.insert(this);
  beast::error_code ec;
  const auto remote = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = remote.address().to_string();
}

Session::~Session() {
  core_.live.erase(this);
  core_.release_slot();
}

void Session::read_next() {
  parser_.emplace();
  parser_->body_limit(core_.options.body_limit);
  stream_.expires_after(core_.options.head_timeout);
  waiting_since_ = std::chrono::steady_clock::now();
  reading_head_ = true;
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  if (core_.newcomer) core_.watch_for_newcomer();
}

std::optional<std::chrono::steady_clock::time_point> Session::idle_since() const {
  if (!reading_head_ || parser_->got_some() || buffer_.size() != 0) return std::nullopt;
  return waiting_since_;
}

void Session::close() {
  beast::error_code ec;
  stream_.socket().close(ec);
}

void Session::answer(std::uint64_t request, Response response) {
  // Answered before (the connection may already wait for its next request),
  // or the server stopped.
  if (request != request_ || !awaiting_answer_) return;
  awaiting_answer_ = false;
  auto self = shared_from_this();
  if (core_.parked.erase(self) == 0) return;
  send(std::make_shared<Response>(std::move(response)));
}

void Session::drop(std::uint64_t request) {
  if (request != request_ || !awaiting_answer_) return;
  awaiting_answer_ = false;
  close();
  core_.parked.erase(shared_from_this());
}

void Session::on_read(beast::error_code ec) {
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

// 413, then the rest of what the peer sends is read and dropped for a
// short while, so that closing does not reset the connection before the
// peer has read the answer.
void Session::refuse_too_large() {
  keep_alive_ = false;
  draining_ = true;
  send(std::make_shared<Response>(Response{413, {}, {}, nullptr}));
}

void Session::drain() {
  stream_.expires_after(kDrainFor);
  if (!piece_) piece_ = std::make_shared<std::string>();
  piece_->resize(16 * 1024);
  stream_.async_read_some(asio::buffer(*piece_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (!ec) self->drain_more();
  });
}

void Session::drain_more() {
  stream_.async_read_some(asio::buffer(*piece_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (!ec) self->drain_more();
  });
}

}  // namespace lorvix::net::detail
