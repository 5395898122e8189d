// The server core over loopback sockets: answers now and later, keep-alive,
// the body limit, stop closing every connection, late answers after a stop,
// and a runtime that runs the blocking work and stops the server.
#include "app/base/net/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/base/net/testing/loopback_socket.hpp"
#include "tests/support/budgets.hpp"

namespace lorvix::net {
namespace {

using namespace std::chrono_literals;

using Socket = test_http_server::LoopbackSocket;

std::string get(std::string_view target, bool close = true) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Answers "/now" at once, "/later" from another thread, "/blocking" through
// run_blocking (telling where it ran), "/hold" never until told.
struct Handler final : net::Handler {
  void handle(Request request, Responder respond) override {
    if (request.target == "/now") return respond(Response{200, {{"X-Method", request.method}}, request.body, nullptr});
    if (request.target == "/later") {
      std::thread([respond] {
        std::this_thread::sleep_for(50ms);
        respond(Response{201, {}, "later", nullptr});
      }).join();
      return;
    }
    if (request.target == "/blocking") {
      return respond.run_blocking([respond] {
        respond(Response{200, {}, runtime::Runtime::on_worker_thread() ? "worker" : "inline", nullptr});
      });
    }
    if (request.target == "/first") {
      answered.emplace(respond);
      return respond(Response{200, {}, "first", nullptr});
    }
    held.emplace(respond);
  }
  std::optional<Responder> held;
  std::optional<Responder> answered;
};

TEST(ServerCore, AnswersNowOrLaterAndKeepsConnectionsOpen) {
  auto handler = std::make_shared<Handler>();
  auto server = Server::start({}, handler);
  ASSERT_TRUE(server) << server.error().to_string();
  EXPECT_EQ((*server)->host(), "127.0.0.1");
  ASSERT_NE((*server)->port(), 0);

  Socket s((*server)->port());
  s.send("POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  s.send(get("/later", false));
  s.send(get("/blocking"));
  const std::string raw = s.read_all();
  const auto first = raw.find("HTTP/1.1 200"), second = raw.find("HTTP/1.1 201"), third = raw.rfind("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos) << raw;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third) << "answers leave in the order of the requests";
  EXPECT_NE(raw.find("X-Method: POST\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Date: "), std::string::npos);
  EXPECT_NE(raw.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_TRUE(raw.ends_with("\r\n\r\ninline")) << "without a runtime blocking work runs on the server thread";
  EXPECT_NE(raw.find("\r\n\r\nbody"), std::string::npos);
  EXPECT_EQ((*server)->connections_accepted(), 1u);
}

// A responder answers its own request only: called again once the
// connection waits for the next one, it sends nothing.
TEST(ServerCore, AResponderAnswersOnlyItsOwnRequest) {
  auto handler = std::make_shared<Handler>();
  auto server = Server::start({}, handler);
  ASSERT_TRUE(server);
  Socket s((*server)->port());
  s.send(get("/first", false));
  s.send(get("/hold"));
  ASSERT_TRUE(test_support::wait_until([&] { return handler->held.has_value(); }, test_support::budget::kServerStart));
  (*handler->answered)(Response{200, {}, "stale", nullptr});
  std::this_thread::sleep_for(50ms);
  (*handler->held)(Response{202, {}, "second", nullptr});
  const std::string raw = s.read_all();
  EXPECT_EQ(raw.find("stale"), std::string::npos) << raw;
  EXPECT_NE(raw.find("HTTP/1.1 202"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nsecond")) << raw;
}

// A dropped request gets no answer: the connection ends, and an answer
// that comes later goes nowhere.
TEST(ServerCore, ADroppedRequestEndsItsConnectionUnanswered) {
  auto handler = std::make_shared<Handler>();
  auto server = Server::start({}, handler);
  ASSERT_TRUE(server);
  Socket s((*server)->port());
  s.send(get("/hold", false));
  ASSERT_TRUE(test_support::wait_until([&] { return handler->held.has_value(); }, test_support::budget::kServerStart));
  handler->held->drop();
  (*handler->held)(Response{200, {}, "too late", nullptr});
  EXPECT_EQ(s.read_all(), "");
}

TEST(ServerCore, BodyOverTheLimitEndsTheConnection) {
  auto server = Server::start(Options{.body_limit = 8}, std::make_shared<Handler>());
  ASSERT_TRUE(server);
  Socket s((*server)->port());
  s.send("POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789");
  EXPECT_EQ(s.read_all(), "");
}

TEST(ServerCore, BodyOverTheLimitCanBeAnsweredWith413) {
  auto server = Server::start(Options{.body_limit = 8, .answer_too_large = true}, std::make_shared<Handler>());
  ASSERT_TRUE(server);
  Socket s((*server)->port());
  s.send("POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'));
  EXPECT_TRUE(s.read_all().starts_with("HTTP/1.1 413 ")) << "read before the connection ends";
}

// Stop closes the listener and every connection, also one whose handler has
// not answered; an answer that comes after the stop goes nowhere.
// The first piece of an answer, waited for up to 5 s.
std::string first_piece(const Socket& s) {
  if (!s.readable(5000)) return "";
  char buf[4096];
  const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// True when the peer closes within 2 s (what it still sends is skipped).
bool closed(const Socket& s) {
  char buf[4096];
  while (s.readable(2000)) {
    if (::recv(s.fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

TEST(ServerCore, WhenFullANewcomerClosesTheLongestIdleConnection) {
  auto server = Server::start(Options{.max_connections = 2, .close_idle_when_full = true}, std::make_shared<Handler>());
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  // The one never used is idle longest. (The other way round would race: a
  // served connection waits again only once the server has seen its write
  // finish, which may come after its client has read the answer.)
  Socket unused(port);
  ASSERT_TRUE(test_support::wait_until([&] { return (*server)->connections_accepted() == 1; },
                                       test_support::budget::kServerStart));
  Socket served(port);
  served.send(get("/now", false));
  ASSERT_TRUE(first_piece(served).starts_with("HTTP/1.1 200"));

  Socket third(port);
  third.send(get("/now", false));
  EXPECT_TRUE(first_piece(third).starts_with("HTTP/1.1 200")) << "served without waiting for a time-out";
  EXPECT_TRUE(closed(unused)) << "the longest idle made room";
  EXPECT_FALSE(served.readable(100)) << "the other stays open";

  // A connection in the middle of a head is not idle: the newcomer waits
  // until one turns idle, which then makes room.
  served.send("GET /now HTTP/1.1\r\n");
  third.send("GET /now HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  Socket fourth(port);
  fourth.send(get("/now", false));
  EXPECT_FALSE(fourth.readable(300));
  served.send("Host: x\r\n\r\n");
  EXPECT_TRUE(first_piece(served).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(first_piece(fourth).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(closed(served));
  EXPECT_FALSE(third.readable(100)) << "its head is still under way";
}

TEST(ServerCore, StopClosesEverythingAndLateAnswersGoNowhere) {
  auto handler = std::make_shared<Handler>();
  auto server = Server::start({}, handler);
  ASSERT_TRUE(server);
  const auto port = (*server)->port();
  Socket waiting(port);
  waiting.send(get("/hold"));
  Socket idle(port);
  ASSERT_TRUE(test_support::wait_until([&] { return handler->held.has_value(); }, test_support::budget::kServerStart));

  (*server)->stop();
  EXPECT_FALSE((*server)->is_running());
  EXPECT_EQ(waiting.read_all(), "");
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_FALSE(Socket(port).connected);
  (*handler->held)(Response{200, {}, "too late", nullptr});
  (*server)->stop();  // again: nothing happens
  server->reset();
  (*handler->held)(Response{200, {}, "later still", nullptr});
}

TEST(ServerCore, ARuntimeRunsTheBlockingWorkAndStopsTheServer) {
  std::shared_ptr<Server> server;
  {
    runtime::Runtime rt(2);
    auto started = Server::start({}, std::make_shared<Handler>(), &rt);
    ASSERT_TRUE(started);
    server = *started;
    Socket s(server->port());
    s.send(get("/blocking"));
    EXPECT_TRUE(s.read_all().ends_with("\r\n\r\nworker"));
    EXPECT_TRUE(server->is_running());
  }
  EXPECT_FALSE(server->is_running()) << "the runtime's shutdown stopped it";
  EXPECT_FALSE(Socket(server->port()).connected);
}

TEST(ServerCore, ListenerErrorsAreReported) {
  auto first = Server::start({}, std::make_shared<Handler>());
  ASSERT_TRUE(first);
  auto taken = Server::start(Options{.port = (*first)->port()}, std::make_shared<Handler>());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), "E-CMD-IO");
  EXPECT_FALSE(Server::start(Options{.host = "not an address"}, std::make_shared<Handler>()));
}

}  // namespace
}  // namespace lorvix::net
