// The MCP HTTP server over loopback sockets: the bearer check, the limiter
// that unauthenticated requests never touch, refusal rows at a bounded rate,
// the Host rule, sessions, the connection cap, the head time-out and stop.
#include "app/mcp/http_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "app/base/sqlite.hpp"
#include "app/mcp/log.hpp"
#include "app/mcp/loopback_client.hpp"
#include "app/mcp/test_library.hpp"
#include "tests/support/budgets.hpp"

namespace lorvix::mcp::http_server {
namespace {

using namespace std::chrono_literals;
using namespace mcp_test;
using nlohmann::json;

// The refused tokens in the bearer test are built from this one, so its length and repeated letter
// matter there: dropping one character and adding "d" gives the same length with a mismatch in the
// last place only.
const std::string kToken(64, 'c');
const std::string kAuth = "Authorization: Bearer " + kToken;

constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})";

// True when a new listener can take the port as a server would (closed
// connections lingering on it do not count).
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bind and listen are both tried, since a server needs both to succeed; a socket still listening
  // on the port makes the probe fail. The result is kept before the close, so the probe holds
  // nothing once it returns.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::uint64_t call_rows(const fs::path& root, std::string_view status) {
  auto conn = sqlite::Connection::open((root / ".index/mcp-call-log.db").string());
  // Every failure reads as zero rows, which lets a test poll before the database exists. The price
  // is that a zero does not prove the log was readable.
  if (!conn) return 0;
  auto stmt = conn->prepare("SELECT COUNT(*) FROM mcp_calls WHERE tool_name='http' AND status=?1");
  if (!stmt || !stmt->bind(1, status) || !stmt->step()) return 0;
  return static_cast<std::uint64_t>(stmt->column_int64(0));
}

class McpHttp : public ::testing::Test {
 protected:
  void SetUp() override { root_ = dir_ / "lib"; }

  HttpServerHandle start_server(std::string_view bind = "127.0.0.1", StartOptions options = {}) {
    // No port is passed, so each call gets a free one and a test can run two servers side by side.
    auto started = start(root_.string(), kToken, bind, std::nullopt, rt_, options);
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    return std::move(*started);
  }
  StartOptions frozen() {
    // Time stands still for both limiters and the session idle check until a test stores a new
    // `now_`. The lambda holds `this`, so the options belong to servers that end within the test.
    // The head time-out keeps its default and does not use this clock.
    return StartOptions{.clock = [this] { return now_.load(); }};
  }

  std::optional<HttpReply> exchange(std::uint16_t port, const std::string& req) {
    // Each exchange makes its own connection, so nothing carries over between two of them except
    // what the headers name, such as the session id.
    Conn c(port);
    c.send(req);
    return c.read();
  }

  // An initialised session: its id.
  std::string open_session(std::uint16_t port) {
    auto r = exchange(port, request("POST", "/mcp", {"Host: 127.0.0.1", kAuth, "Content-Type: application/json"}, kInit));
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->header("Mcp-Session-Id").value_or("") : "";
  }

  // Members are destroyed in reverse order: the runtime, whose pool writes the log rows, goes
  // before the directory that holds the library.
  TempDir dir_;
  fs::path root_;
  runtime::Runtime rt_{4};
  // Atomic because the test thread moves the time while server threads read it.
  std::atomic<rate_limit::Nanos> now_{rate_limit::Nanos(1'000'000'000)};
};

TEST_F(McpHttp, StartRefusesAnEmptyTokenAndABusyPort) {
  auto empty = start(root_.string(), "", "127.0.0.1", std::nullopt, rt_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "HTTP MCP token 不能为空（空 token 会让任意 `Authorization: Bearer ` 通过鉴权）");

  auto first = start_server();
  ASSERT_NE(first.port(), 0);
  EXPECT_EQ(first.addr(), fmt::format("127.0.0.1:{}", first.port()));
  // Asks for the very port the first server holds, so the failure must come back from `start`
  // itself and not from a later accept.
  auto second = start(root_.string(), kToken, "127.0.0.1", first.port(), rt_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with(fmt::format("绑定 127.0.0.1:{} 失败：", first.port()))) << second.error();
  EXPECT_TRUE(exchange(first.port(), request("GET", "/mcp", {"Host: 127.0.0.1", kAuth}))) << "the first still serves";

  // The .invalid domain is reserved and never resolves, so this fails on any network. The explicit
  // port 0 shows up unchanged in the message.
  auto bad = start(root_.string(), kToken, "no-such-host.invalid", 0, rt_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("绑定 no-such-host.invalid:0 失败：")) << bad.error();
}

TEST_F(McpHttp, OnlyTheExactBearerPasses) {
  auto server = start_server();
  // In order: scheme in lower case, a doubled space, a token with a suffix, the right value under
  // the wrong header, no token at all, bytes outside ASCII after the token, and a same-length
  // token that differs in its last character.
  const std::string cases[] = {
      "Authorization: bearer " + kToken,  "Authorization: Bearer  " + kToken, "Authorization: Bearer " + kToken + "x",
      "X-Token: Bearer " + kToken,        "Authorization: Bearer",            "Authorization: Bearer " + kToken + "\xc3\xa9",
      "Authorization: Bearer " + kToken.substr(1) + "d",
  };
  for (const auto& header : cases) {
    auto r = exchange(server.port(), request("GET", "/mcp", {"Host: 127.0.0.1", header}));
    ASSERT_TRUE(r) << header;
    EXPECT_EQ(r->status, 401) << header;
    EXPECT_EQ(r->body, "");
    EXPECT_FALSE(r->header("WWW-Authenticate"));
  }
  auto ok = exchange(server.port(), request("GET", "/mcp", {"Host: 127.0.0.1", kAuth}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 405) << "past the gate, GET is not served";
  server.stop_and_join();
  EXPECT_TRUE(port_free(server.port())) << "the port is freed on stop";
}

TEST_F(McpHttp, RefusalsSpareTheLimiterAndAreLoggedAtABoundedRate) {
  auto server = start_server("127.0.0.1", frozen());
  Conn c(server.port());
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += request("GET", "/mcp", {"Host: 127.0.0.1", "Authorization: Bearer nope"});
  // All thousand requests go out in one write on one connection; the replies come back in request
  // order, so the loop below can read them one by one.
  c.send(burst);
  for (int i = 0; i < 1000; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 401);
  }
  // The quota allows a burst of 50 at one instant. Had the 1000 refusals above used any of it, one
  // of these would get 429, because the frozen clock refills nothing.
  for (int i = 0; i < 50; ++i) {
    c.send(request("GET", "/mcp", {"Host: 127.0.0.1", kAuth}));
    auto r = c.read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 405) << "request " << i << " of the burst passes the gate";
  }
  c.send(request("GET", "/mcp", {"Host: 127.0.0.1", kAuth}));
  auto limited = c.read();
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  // Retry-After counts whole seconds, so a wait of 20 ms shows as 1.
  EXPECT_EQ(limited->header("retry-after"), "1");
  EXPECT_EQ(limited->body, "");
  // One interval of the request quota is 20 ms, so this buys exactly one more request.
  now_ = now_.load() + 20ms;
  c.send(request("GET", "/mcp", {"Host: 127.0.0.1", kAuth}));
  EXPECT_EQ(c.read()->status, 405) << "one interval later one more passes";

  // 1001 refusals at one instant: ten rows. One second later, at most ten more.
  test_support::wait_until([&] { return call_rows(root_, "unauthorized") + call_rows(root_, "rate_limited") >= 10; },
                           test_support::budget::kServerStart);
  // Real time, not the test's clock: the wait above ends as soon as ten rows are there, and this
  // pause gives a surplus row the chance to appear before the exact count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(call_rows(root_, "unauthorized"), 10u);
  EXPECT_EQ(call_rows(root_, "rate_limited"), 0u) << "the rejection log's burst was spent";
  // The rejection log regains one row per 100 ms, up to its burst of 10. With the 20 ms from
  // before, 1020 ms have passed, which fills it and no more: of the next 100 refusals ten are
  // logged, 20 in all.
  now_ = now_.load() + 1s;
  std::string more;
  for (int i = 0; i < 100; ++i) more += request("GET", "/mcp", {"Host: 127.0.0.1"});
  c.send(more);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(c.read()->status, 401);
  test_support::wait_until([&] { return call_rows(root_, "unauthorized") >= 20; }, test_support::budget::kServerStart);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(call_rows(root_, "unauthorized"), 20u);
}

TEST_F(McpHttp, HostRuleFollowsTheBind) {
  auto loopback = start_server("127.0.0.1");
  // The port in the Host value plays no part: 9 is not the port served, yet 405 shows the request
  // got past the Host rule. Any loopback name will do, not just the address bound.
  for (const char* host : {"Host: 127.0.0.1", "Host: localhost:9", "Host: [::1]:9"}) {
    EXPECT_EQ(exchange(loopback.port(), request("GET", "/mcp", {host, kAuth}))->status, 405) << host;
  }
  for (const char* host : {"Host: 192.168.1.5", "Host: evil.example:80"}) {
    EXPECT_EQ(exchange(loopback.port(), request("GET", "/mcp", {host, kAuth}))->status, 403) << host;
  }
  auto open = start_server("0.0.0.0");
  EXPECT_EQ(exchange(open.port(), request("GET", "/mcp", {"Host: 192.168.1.5", kAuth}))->status, 405)
      << "a bind beyond loopback accepts any Host";
}

TEST_F(McpHttp, Sessions) {
  auto server = start_server();
  const auto port = server.port();
  const std::string id = open_session(port);
  // 128 bits at four bits per hex digit make 32 characters.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(open_session(port), id) << "every initialize opens a session of its own";

  const std::string session = "Mcp-Session-Id: " + id;
  auto post = [&](std::initializer_list<std::string_view> headers, std::string_view body) {
    return *exchange(port, request("POST", "/mcp", headers, body));
  };
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  EXPECT_EQ(post({"Host: 127.0.0.1", kAuth, session}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  const auto listed = post({"Host: 127.0.0.1", kAuth, session, "MCP-Protocol-Version: 2025-11-25"}, list);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(listed.body)["result"]["tools"].size(), 6u);
  // A missing session header and an unknown id must stay distinct: 404 tells a client to
  // initialize anew, 400 that its request was malformed.
  EXPECT_EQ(post({"Host: 127.0.0.1", kAuth}, list).status, 400) << "no session named";
  EXPECT_EQ(post({"Host: 127.0.0.1", kAuth, "Mcp-Session-Id: feed"}, list).status, 404);
  EXPECT_EQ(post({"Host: 127.0.0.1", kAuth, session, "MCP-Protocol-Version: 2099-01-01"}, list).status, 400);
  const auto bad = post({"Host: 127.0.0.1", kAuth, session}, "{oops");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["error"]["code"], -32700);
  const auto batch = post({"Host: 127.0.0.1", kAuth, session},
                          R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},)"
                          R"({"jsonrpc":"2.0","id":"b","method":"ping"}])");
  // The notification in the middle has no id and so gets no entry: three messages in, two answers
  // out. Comparing parsed values ignores key order and spacing, but the order of the answers
  // counts.
  EXPECT_EQ(json::parse(batch.body), json::parse(R"([{"jsonrpc":"2.0","id":"a","result":{}},{"jsonrpc":"2.0","id":"b","result":{}}])"));

  const auto call = post({"Host: 127.0.0.1", kAuth, session},
                         R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_libraries"}})");
  EXPECT_EQ(json::parse(call.body)["result"]["isError"], false);

  Conn big(port);
  // One byte over the limit. The body is only spaces, so a 413 rather than a parse error shows
  // that size is judged before content.
  big.send(request("POST", "/mcp", {"Host: 127.0.0.1", kAuth, session}, std::string(kBodyLimit + 1, ' ')));
  auto too_large = big.read();
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);

  EXPECT_EQ(exchange(port, request("DELETE", "/mcp", {"Host: 127.0.0.1", kAuth, session}))->status, 200);
  EXPECT_EQ(post({"Host: 127.0.0.1", kAuth, session}, list).status, 404) << "DELETE ended it";
  EXPECT_EQ(exchange(port, request("POST", "/other", {"Host: 127.0.0.1", kAuth}, list))->status, 404);

  // The tool call left its rows, with the HTTP source.
  for (int i = 0; i < 200; ++i) {
    // Polls for at most 200 × 10 ms, about two seconds. The file can exist before its first row is
    // committed, hence the further pause after the loop.
    if (fs::exists(root_ / ".index/interface-log.db")) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  auto audit = sqlite::Connection::open((root_ / ".index/interface-log.db").string());
  ASSERT_TRUE(audit);
  auto stmt = audit->prepare("SELECT source, tool, status FROM interface_log");
  ASSERT_TRUE(stmt && *stmt->step() == sqlite::Step::row);
  EXPECT_EQ(stmt->column_text(0) + "|" + stmt->column_text(1) + "|" + stmt->column_text(2), "mcp_http|list_libraries|ok");
}

TEST_F(McpHttp, SessionsIdlePastTheLimitEnd) {
  auto server = start_server("127.0.0.1", frozen());
  const auto port = server.port();
  const std::string idle = open_session(port);
  const std::string busy = open_session(port);
  auto ping = [&](const std::string& id) {
    return exchange(port, request("POST", "/mcp", {"Host: 127.0.0.1", kAuth, "Mcp-Session-Id: " + id},
                                  R"({"jsonrpc":"2.0","id":9,"method":"ping"})"))
        ->status;
  };
  // Five minutes. The steps below, in minutes since both sessions opened: 5 busy pings, 10 idle
  // pings, 15 busy pings, 20 plus 1 ns both are tried. By then idle has rested 10 minutes and 1 ns
  // and is gone, while busy has rested only 5.
  const auto half = std::chrono::duration_cast<rate_limit::Nanos>(kSessionIdle) / 2;
  auto wait = [&](rate_limit::Nanos d) { now_ = now_.load() + d; };
  wait(half);
  EXPECT_EQ(ping(busy), 200);
  wait(half);
  // The limit itself is still allowed, and this ping restarts the idle time, so the session's next
  // deadline counts from here.
  EXPECT_EQ(ping(idle), 200) << "idle exactly as long as the limit";
  wait(half);
  EXPECT_EQ(ping(busy), 200);
  wait(half + rate_limit::Nanos(1));
  EXPECT_EQ(ping(idle), 404) << "idle past the limit";
  EXPECT_EQ(ping(busy), 200);
  // Counts from busy's last ping just above: ten minutes and one nanosecond, the smallest step
  // past the limit.
  wait(2 * half + rate_limit::Nanos(1));
  EXPECT_EQ(ping(busy), 404);
  EXPECT_EQ(open_session(port).size(), 32u) << "the client starts anew";
}

TEST_F(McpHttp, DeeplyNestedBodiesAreParseErrors) {
  auto server = start_server();
  const auto port = server.port();
  // The brackets balance and both bodies are otherwise well-formed JSON, so depth alone causes the
  // refusal. A parser that recursed once per level could exhaust its stack here and take the
  // process down. The two million bytes must also stay within the body limit, or the reply would
  // be 413.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string id = open_session(port);
  for (const std::string& body :
       {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":)" + deep + "}}",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search","arguments":{"query":)" + deep + "}}}"}) {
    auto r = exchange(port, request("POST", "/mcp", {"Host: 127.0.0.1", kAuth, "Mcp-Session-Id: " + id}, body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json::parse(r->body)["error"]["code"], -32700);
  }
  EXPECT_EQ(open_session(port).size(), 32u) << "the server still serves";
}

TEST_F(McpHttp, HeadTimeout) {
  auto server = start_server("127.0.0.1", StartOptions{.head_timeout = 300ms});
  const auto port = server.port();

  // Half a head, then nothing: the connection is dropped after the time-out.
  Conn half(port);
  // The blank line that ends a head is left out, so the server keeps waiting for more headers.
  half.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(half.closed_within(5s));
  // The lower bound sits under the 300 ms time-out because the server's timer may start before
  // `began` is read.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
}

TEST_F(McpHttp, AtMost128ConnectionsAndStopWhileFull) {
  auto server = start_server();
  const auto port = server.port();
  std::vector<std::unique_ptr<Conn>> idle;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    idle.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Make sure all of them were taken before the next one comes (a refused
  // token leaves the limiter alone).
  for (auto& c : idle) {
    c->send(request("GET", "/mcp", {"Host: 127.0.0.1"}));
    ASSERT_EQ(c->read()->status, 401);
  }
  // The kernel completes the handshake for a connection in the backlog, so connecting and sending
  // work although the server has not accepted it. Only the missing reply shows the cap.
  Conn extra(port);
  extra.send(request("GET", "/mcp", {"Host: 127.0.0.1"}));
  EXPECT_FALSE(extra.read(300ms)) << "the 129th waits in the backlog";
  // Frees one slot; the request already sent by the extra connection is then answered without
  // being sent again.
  idle.front()->close();
  auto served = extra.read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 401);

  const auto began = std::chrono::steady_clock::now();
  // The cap is full again here: 127 of the first connections plus the extra one. Stop must not
  // wait for these idle clients to leave.
  server.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_FALSE(server.is_running());
  EXPECT_TRUE(port_free(port));
  EXPECT_TRUE(idle.back()->closed_within(2s)) << "open connections end with the server";
}

}  // namespace
}  // namespace lorvix::mcp::http_server
