// The address classes and host checks of the guard, and the guarded agent
// against loopback peers: it must refuse them, also behind a redirect.
#include "app/base/net/net_guard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/base/net/testing/test_http_server.hpp"
#include "app/base/net/url_split.hpp"

namespace lorvix::net_guard {
namespace {

using test_http_server::Response;
using test_http_server::Server;

// Each row passes through parse_ip and then is_internal_ip, so a row also requires that its text
// is a literal the strict parser accepts. Numeric shorthands therefore cannot stand here.
TEST(NetGuard, InternalAddressClasses) {
  struct Case {
    const char* ip;
    bool internal;
  };
  const Case cases[] = {
      // IPv4 ranges that are internal, with their edges
      {"10.1.2.3", true}, {"100.64.0.1", true}, {"100.127.255.255", true}, {"127.0.0.1", true},
      {"169.254.1.1", true}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"192.0.2.7", true},
      {"192.168.0.1", true}, {"198.51.100.9", true}, {"203.0.113.5", true}, {"0.1.2.3", true},
      {"0.0.0.0", true}, {"255.255.255.255", true},
      // IPv4 that passes: neighbours of the ranges, special but public-facing ranges
      {"100.128.0.1", false}, {"100.63.255.255", false}, {"172.32.0.1", false}, {"172.15.255.255", false},
      {"192.0.0.1", false}, {"198.18.0.1", false}, {"224.0.0.1", false}, {"240.0.0.1", false},
      {"255.255.255.254", false}, {"8.8.8.8", false}, {"11.0.0.1", false}, {"169.255.0.1", false},
      // IPv6
      {"::", true}, {"::1", true}, {"fd12::1", true}, {"fc00::1", true}, {"fe80::1", true}, {"febf::1", true},
      {"feff::1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::10.0.0.1", true},
      {"::ffff:7f00:1", true}, {"::ffff:8.8.8.8", false}, {"::8.8.8.8", false}, {"ff02::1", false},
      {"64:ff9b::7f00:1", false}, {"fe7f::1", false}, {"::2", true},
      {"1::ffff:127.0.0.1", false}, {"2606:4700::1111", false},
      // IPv6 documentation ranges, with their neighbours
      {"2001:db8::1", true}, {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"2001:db9::1", false},
      {"2001:db7:ffff::1", false}, {"3fff::1", true}, {"3fff:fff::1", true}, {"3fff:1000::1", false},
      {"3ffe:ffff::1", false},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.ip);
    // Must be fatal: the next check dereferences the optional, which is empty when parsing failed.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(is_internal_ip(*ip), c.internal) << c.ip;
  }
}

TEST(NetGuard, OnlyStandardLiteralsParse) {
  // The dotted tail of an IPv6 literal follows the IPv4 rule as well, so `::ffff:127.1` fails for
  // having two parts. Brackets are not part of a literal here; the host checks accept them, as
  // `[::1]` in the next test shows.
  for (const char* text : {"127.1", "0177.0.0.1", "2130706433", "01.2.3.4", "1.2.3.256", "1.2.3.4.5",
                           "fe80::1%eth0", "[::1]", "::ffff:127.1", "", " 127.0.0.1", "example.com"})
    EXPECT_FALSE(parse_ip(text)) << text;
}

TEST(NetGuard, HostLiterals) {
  struct Case {
    const char* host;
    bool internal;
  };
  // A name counts when its last label is the loopback name, in any case and with at most one
  // trailing dot: `api.localhost` matches, `notlocalhost` lacks the dot before it, and
  // `localhost..` has one dot too many. Malformed input such as a lone `[` or an empty host must
  // give false.
  const Case cases[] = {
      {"[::1]", true},        {"127.0.0.1", true},        {"LOCALHOST.", true},
      {"localhost", true},    {"api.localhost", true},    {"a.b.LocalHost.", true},
      {"[127.0.0.1]", true},  {"[::ffff:10.0.0.1]", true}, {"[fd00::5]", true},
      {"localhost.com", false}, {"localhost.example", false}, {"notlocalhost", false},
      {"example.com", false}, {"127.1", false},           {"0177.0.0.1", false},
      {"8.8.8.8", false},     {"[2606:4700::1111]", false}, {"[2001:db8::1]", true},   {"localhost..", false},
      {"[", false},           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_is_internal_literal(c.host), c.internal) << c.host;
}

TEST(NetGuard, ResolvingCheck) {
  // Numeric shorthands are names to the literal check, but they resolve
  // (without any lookup on the network) to loopback.
  EXPECT_TRUE(host_resolves_to_internal("127.1"));
  EXPECT_TRUE(host_resolves_to_internal("2130706433"));
  EXPECT_TRUE(host_resolves_to_internal("[::1]"));
  EXPECT_TRUE(host_resolves_to_internal("Localhost."));
  // A public literal is answered without resolving.
  EXPECT_FALSE(host_resolves_to_internal("8.8.8.8"));
  EXPECT_FALSE(host_resolves_to_internal("[2606:4700::1111]"));
}

TEST(NetGuard, RefusalText) {
  // The other tests build their expected message with refusal_text itself, so this is the check
  // that pins the wording.
  EXPECT_EQ(refusal_text("example.com:443"), "example.com:443 解析到本机/内网/保留地址，已拒绝连接");
}

// GoogleTest builds a new fixture for each test, so the connection count of `peer` starts from
// zero every time.
class GuardedAgent : public ::testing::Test {
 protected:
  // Must stay declared before `port`, whose initializer reads it: members are initialized in
  // declaration order. A live listener also ensures that a missing guard would show as a
  // successful answer.
  Server peer{[](const auto&) { return Response::text("peer"); }};
  std::string port = std::to_string(peer.port());

  // With `status_as_error` and `https_only` both off, neither an HTTP status nor the plain scheme
  // can cause the failure. Kind, io kind and text together tell the guard's refusal from an
  // ordinary connection error.
  void expect_refused(const std::string& url, const std::string& host_and_port) {
    auto got = public_agent(5, false, false).call(http_agent::Request::get(url));
    // Leaves this helper but not the calling test, which goes on to its next address.
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, http_agent::ErrorKind::io) << url;
    EXPECT_EQ(got.error().io, http_agent::IoKind::permission_denied) << url;
    EXPECT_EQ(got.error().message, refusal_text(host_and_port)) << url;
  }
};

TEST_F(GuardedAgent, RefusesLoopbackHosts) {
  expect_refused("http://127.0.0.1:" + port + "/", "127.0.0.1:" + port);
  expect_refused("http://localhost:" + port + "/x", "localhost:" + port);
  // A name (not a literal) whose addresses are all loopback.
  expect_refused("http://files.localhost:" + port + "/", "files.localhost:" + port);
  // The brackets of an IPv6 host stay in the message, which keeps the port distinguishable from
  // the address.
  expect_refused("http://[::1]:" + port + "/", "[::1]:" + port);
  // Documentation addresses are never dialled.
  expect_refused("http://[2001:db8::1]:" + port + "/", "[2001:db8::1]:" + port);
  expect_refused("http://192.0.2.1:" + port + "/", "192.0.2.1:" + port);
  // An error alone could also come after connecting; a count of zero shows that the refusal came
  // first.
  EXPECT_EQ(peer.connections(), 0u);
}

TEST_F(GuardedAgent, DefaultPortAppearsInRefusal) {
  // The URL names no port, so the message has to supply 443 from the https scheme.
  auto got = public_agent(5, true, true).call(http_agent::Request::get("https://cdn.localhost/a.png"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, refusal_text("cdn.localhost:443"));
}

TEST_F(GuardedAgent, HttpsOnlyRefusesPlainHttp) {
  auto got = public_agent(5, true, true).call(http_agent::Request::get("http://example.com/"));
  ASSERT_FALSE(got);
  // The scheme rule fails as `transport`, whereas a refused address fails as `io`, so callers can
  // tell the two apart.
  EXPECT_EQ(got.error().kind, http_agent::ErrorKind::transport);
}

TEST_F(GuardedAgent, RoutedOriginIsReachableButItsRedirectInwardIsNot) {
  // Declared before `origin`, whose handler holds a reference to it, so that it is destroyed after
  // `origin`.
  Server inner([](const auto&) { return Response::text("secret"); });
  Server origin([&](const test_http_server::Request& req) {
    if (req.target == "/hop") return Response::redirect("/page");
    if (req.target == "/inward") return Response::redirect(inner.url("/admin"));
    return Response::text("public page");
  });
  // Sends the public-looking name to a loopback server. `inner` gets no route, so a connection to
  // it meets the guard.
  auto route = http_agent::testing::Route::create("http://news.example", origin.base_url());
  ASSERT_TRUE(route) << route.error();
  auto agent = public_agent(5, false, false);

  auto page = agent.call(http_agent::Request::get("http://news.example/hop"));
  ASSERT_TRUE(page) << page.error().message;
  // The final address after /hop leads to /page, still under the routed name and not the loopback
  // one. It is read before into_string consumes the response.
  EXPECT_EQ(page->url(), "http://news.example/page");
  EXPECT_EQ(std::move(*page).into_string().value(), "public page");

  auto inward = agent.call(http_agent::Request::get("http://news.example/inward"));
  ASSERT_FALSE(inward);
  EXPECT_EQ(inward.error().io, http_agent::IoKind::permission_denied);
  EXPECT_EQ(inward.error().message, refusal_text("127.0.0.1:" + std::to_string(inner.port())));
  EXPECT_EQ(inner.connections(), 0u);
}

// A backslash ends the authority of an http(s) address as the address bar
// reads it: the host split out for a check and the host connected to are
// the one before it, never a name after an "@" that a backslash hid.
TEST_F(GuardedAgent, ReadsBackslashesAsTheAddressBarDoes) {
  // Echoes the request target, so the answer shows how backslashes were rewritten before sending.
  Server news([](const test_http_server::Request& req) { return Response::text("news " + req.target); });
  auto route = http_agent::testing::Route::map_http("http://news.example", news.port());
  ASSERT_TRUE(route) << route.error();
  auto agent = public_agent(5, false, false);
  struct Case {
    std::string url;
    std::string host;     // as the check reads it
    std::string refused;  // the refused host and port, or empty
    std::string reached;  // what news.example answered, or empty
  };
  const std::string loopback = "127.0.0.1:" + port;
  const Case cases[] = {
      {"http://" + loopback + "\\@news.example/", "127.0.0.1", loopback, ""},
      {"HTTP://[::1]:" + port + "\\@news.example/x", "[::1]", "[::1]:" + port, ""},
      {"http:\\\\" + loopback + "\\admin", "127.0.0.1", loopback, ""},
      {"http:/\\" + loopback + "/", "127.0.0.1", loopback, ""},
      {"http://news.example\\@" + loopback + "/", "news.example", "", "news /@" + loopback + "/"},
      {"http://news.example\\a\\b?c\\d#e\\f", "news.example", "", "news /a/b?c\\d"},
  };
  std::size_t reached = 0;
  for (const Case& c : cases) {
    // Adds the URL to failures reported below, including those inside expect_refused.
    SCOPED_TRACE(c.url);
    auto split = url_split::scheme_host(c.url);
    ASSERT_TRUE(split) << split.error().text();
    EXPECT_EQ(split->host, c.host);
    // Ties the two readings together: the host split out must be judged internal exactly in the
    // rows whose connection is refused.
    EXPECT_EQ(host_is_internal_literal(split->host), !c.refused.empty());
    if (!c.refused.empty()) {
      expect_refused(c.url, c.refused);
      continue;
    }
    auto got = agent.call(http_agent::Request::get(c.url));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(std::move(*got).into_string().value(), c.reached);
    ++reached;
  }
  // Two rows reach the server. A higher count would mean that a refused row had contacted the name
  // after its "@".
  EXPECT_EQ(news.requests(), reached);
  EXPECT_EQ(peer.connections(), 0u);
}

TEST_F(GuardedAgent, IgnoresProxyVariables) {
  // A proxy would make the connection on the agent's behalf, past the check.
  Server proxy([](const auto&) { return Response::text("via proxy"); });
  // Both possible paths end in a live server, so the body tells them apart: "peer" for the direct
  // way, "via proxy" for the other.
  auto route = http_agent::testing::Route::create("http://news.example", peer.base_url());
  ASSERT_TRUE(route);
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  // The agent is built while the variable is set, so reading it at construction or at the call
  // would be noticed.
  auto got = public_agent(5, false, false).call(http_agent::Request::get("http://news.example/"));
  ::unsetenv("http_proxy");
  // Checked after the variable is cleared: a fatal failure returns at once and would otherwise
  // leave it set for later tests in the process.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(std::move(*got).into_string().value(), "peer");
  EXPECT_EQ(proxy.connections(), 0u);
}

}  // namespace
}  // namespace lorvix::net_guard
