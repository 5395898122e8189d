// A connection of the server core: writing an answer, its body from memory
// or from a stream piece by piece, and what follows it (the next request, or
// the end of the connection).
#include "app/base/net/server_session.hpp"

#include <array>
#include <ctime>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "app/base/os/clock.hpp"

namespace lorvix::net::detail {

namespace {

std::string http_date() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto now = static_cast<std::time_t>(os::now_secs());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

void Session::send(std::shared_ptr<Response> response) {
  head_ = {};
  head_.version(11);
  head_.result(response->status);
  head_.set(http::field::date, http_date());
  bool framed = false;  // a handler that frames its body itself (tests of broken peers) keeps its headers
  for (const auto& [name, value] : response->headers) {
    head_.set(name, value);
    framed = framed || beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding");
  }
  if (!framed) head_.set(http::field::content_length, std::to_string(response->content_length()));
  // Only the head: the serializer would end a chunked message here itself.
  auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(head_);
  serializer->split(true);
  http::async_write_header(stream_, *serializer, [self = shared_from_this(), response, serializer](beast::error_code ec, std::size_t) {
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
void Session::send_piece(std::shared_ptr<Response> response, std::uint64_t sent) {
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

void Session::after_reply() {
  if (!keep_alive_) {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (draining_) drain();
    return;
  }
  read_next();
}

}  // namespace lorvix::net::detail
