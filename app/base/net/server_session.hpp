// Inside the server core, shared by its three files: the Core (io_context,
// acceptor, connection slots) and the Session of one connection. The Beast
// operations they instantiate are split between server.cpp (accepting),
// server_session.cpp (reading a request) and server_write.cpp (writing the
// answer), which compiled as one file for over a minute.
//
// Ownership: the Server owns the Core. Sessions belong to the io_context's
// pending operations, or to the Core while they wait for their handler's
// answer or a piece of their body. Everything else (Responders, work on the
// pool, operations waiting in the queue) refers to the Core and the sessions
// weakly or by a plain pointer that the queue itself keeps valid, so no cycle
// keeps a stopped server alive and a late answer finds nothing to write into.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/base/net/server.hpp"

namespace lorvix::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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
  std::unordered_set<Session*> live;  // every session, for closing them at stop
  // Sessions that wait for their handler's answer or a piece of their body:
  // nothing else holds them then.
  std::unordered_set<std::shared_ptr<Session>> parked;
  std::unordered_set<asio::steady_timer*> timers;  // pending Responder::after delays

  // Declared last: destroyed first, while the state above still exists for
  // the sessions its pending operations release.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
};

// One connection: read a head within the time limit, hand it to the
// handler, write the answer, repeat while the peer keeps the connection.
// Server thread only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Core& core);
  ~Session();

  void read_next();
  // Waiting for a request of which nothing has come yet (nothing taken by
  // the parser, nothing waiting for it in the buffer).
  std::optional<std::chrono::steady_clock::time_point> idle_since() const;
  void close();
  // The handler's answer to request number `request`.
  void answer(std::uint64_t request, Response response);
  // Request number `request` gets no answer; the connection ends.
  void drop(std::uint64_t request);

 private:
  void on_read(beast::error_code ec);
  void send(std::shared_ptr<Response> response);
  void send_piece(std::shared_ptr<Response> response, std::uint64_t sent);
  void refuse_too_large();
  void drain();
  void drain_more();
  void after_reply();

  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr auto kDrainFor = std::chrono::seconds(2);
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> head_;
  std::shared_ptr<std::string> piece_;  // the piece of a body stream being sent
  std::string peer_;
  bool keep_alive_ = false;
  bool reading_head_ = false;  // waiting for the next request
  std::chrono::steady_clock::time_point waiting_since_;
  bool draining_ = false;         // a refused body is being read and dropped
  std::uint64_t request_ = 0;     // requests read on this connection
  bool awaiting_answer_ = false;  // the handler has not answered request_ yet
  Core& core_;
};

}  // namespace lorvix::net::detail
