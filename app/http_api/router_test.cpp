// Route recognition, segment and query decoding and the library's name, as
// tables; the throttle's window and its sweep on a held clock.
#include "app/http_api/router.hpp"

#include <gtest/gtest.h>

#include "app/http_api/gate.hpp"

namespace lorvix::http_api {
namespace {

using nlohmann::json;
using router::Route;
using router::RouteMatch;

// Besides the routes themselves, the table fixes the edges: outer slashes are ignored but inner
// double ones are not, "+" stays in a path, "%2F" adds no segment, broken escapes such as "%ZZ"
// stay as written and a stray byte becomes U+FFFD. A known path under the wrong method matches
// nothing.
TEST(RestRouter, MatchesOnlyTheSevenRoutes) {
  struct Case {
    std::string_view method, path;
    std::optional<RouteMatch> want;
  } cases[] = {
      {"GET", "/api/v1/libraries", RouteMatch{Route::ListLibraries, "", ""}},
      {"GET", "/api/v1/libraries/", RouteMatch{Route::ListLibraries, "", ""}},
      {"GET", "//api/v1/libraries", RouteMatch{Route::ListLibraries, "", ""}},
      {"GET", "/api/v1/libraries/%E9%A2%98%E5%BA%93/questions", RouteMatch{Route::ListQuestions, "题库", ""}},
      {"GET", "/api/v1/libraries/l/questions/a+b%2Fc", RouteMatch{Route::GetQuestion, "l", "a+b/c"}},
      {"GET", "/api/v1/libraries/l/questions/%ZZ%4", RouteMatch{Route::GetQuestion, "l", "%ZZ%4"}},
      {"GET", "/api/v1/libraries/l/questions/%FF", RouteMatch{Route::GetQuestion, "l", "\xEF\xBF\xBD"}},
      {"POST", "/api/v1/libraries/l/search", RouteMatch{Route::Search, "l", ""}},
      {"POST", "/api/v1/libraries/l/compose", RouteMatch{Route::Compose, "l", ""}},
      {"POST", "/api/v1/libraries/l/questions", RouteMatch{Route::CreateQuestion, "l", ""}},
      {"POST", "/api/v1/libraries/l/lint", RouteMatch{Route::Lint, "l", ""}},
      {"POST", "/api/v1/libraries", std::nullopt},
      {"GET", "/api/v1/libraries/l/search", std::nullopt},
      {"GET", "/api//v1/libraries", std::nullopt},
      {"GET", "/API/v1/libraries", std::nullopt},
      {"HEAD", "/api/v1/libraries", std::nullopt},
      {"DELETE", "/api/v1/libraries/l/questions/q", std::nullopt},
      {"GET", "/api/v1/libraries/l/questions/q/x", std::nullopt},
      {"POST", "/api/v1/libraries/l/questions/q", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(router::match_route(c.method, c.path), c.want) << c.method << " " << c.path;
}

// In a query "+" is a space, unlike in a path, so a plus sign must come as "%2B": "limit=%2B7" is
// "+7" and parses to 7. A name without "=" is present with an empty value, so "subject" gives ""
// and not null. Unknown names and empty pairs are dropped.
TEST(RestRouter, QuestionListQueriesAndLibraryNames) {
  struct Case {
    std::string_view query;
    json want;
  } cases[] = {
      {"", json{{"query", ""}, {"subject", nullptr}, {"typeFilter", nullptr}, {"limit", nullptr}}},
      {"type=%E5%88%A4%E6%96%AD%E9%A2%98&limit=5",
       json{{"query", ""}, {"subject", nullptr}, {"typeFilter", "判断题"}, {"limit", 5}}},
      {"query=x+y&q=z&&subject", json{{"query", "x y"}, {"subject", ""}, {"typeFilter", nullptr}, {"limit", nullptr}}},
      {"limit=-1&subject=a&subject=b", json{{"query", ""}, {"subject", "b"}, {"typeFilter", nullptr}, {"limit", nullptr}}},
      {"limit=abc", json{{"query", ""}, {"subject", nullptr}, {"typeFilter", nullptr}, {"limit", nullptr}}},
      {"limit=%2B7", json{{"query", ""}, {"subject", nullptr}, {"typeFilter", nullptr}, {"limit", 7}}},
      {"limit=18446744073709551616", json{{"query", ""}, {"subject", nullptr}, {"typeFilter", nullptr}, {"limit", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(router::list_questions_args(c.query), c.want) << c.query;

  // The root directory and a path ending in ".." have no name to match, hence "".
  struct Name {
    std::string_view root, want;
  } names[] = {{"/tmp/题库", "题库"}, {"/tmp/题库/", "题库"}, {"lib", "lib"}, {"/", ""}, {"/tmp/a/..", ""}};
  for (const auto& n : names) EXPECT_EQ(router::library_name(n.root), n.want) << n.root;
}

// A tool's failure answers by its code alone: words in its detail that
// look like another code change nothing.
TEST(RestRouter, ToolFailuresAnswerByTheirCode) {
  // The two lint rows differ in their detail and must answer alike. The last row is the trap: its
  // text quotes the lint code, but its own code is E-CMD-IO, so it must give 500 and not 422.
  struct Case {
    CodedError error;
    unsigned status;
    std::string_view code;
  } cases[] = {
      {CodedError::colon("E-MCP-ARGS", "search 参数解析失败"), 400, "E-CMD-IFACE-DISPATCH"},
      {CodedError::colon("E-MCP-NOTFOUND", "题目 q 不存在"), 404, "E-CMD-IFACE-DISPATCH"},
      {CodedError::colon("E-CMD-IMPORT-LINT", "入库前校验未通过：V-META"), 422, "E-CMD-IFACE-LINT_FAILED"},
      {CodedError::colon("E-CMD-IMPORT-LINT", "id `q` 已存在于题库"), 422, "E-CMD-IFACE-LINT_FAILED"},
      {CodedError::bracket("E-CMD-IO", "查 qid E-CMD-IMPORT-LINT 失败: 入库前校验未通过"), 500, "E-CMD-IFACE-DISPATCH"},
  };
  for (const Case& c : cases) {
    // Wrapping the error in an outcome takes the branch for a tool that ran and failed; an empty
    // optional would mean an unknown tool.
    const net::Response r = router::map_outcome(mcp::tools::Outcome(fail(c.error)));
    EXPECT_EQ(r.status, c.status) << c.error;
    // A missing code reads as "", so the row fails by comparison instead of throwing.
    EXPECT_EQ(json::parse(r.body)["error"].value("code", ""), c.code) << c.error;
  }
}

// Calls `build_dispatch_args` directly, without the Content-Length check of `route`, so the
// oversize mark and the parser are tested by themselves.
TEST(RestRouter, ArgumentFaultsCarryTheirKind) {
  const RouteMatch search{Route::Search, "l", ""};
  net::Request big{.method = "POST", .target = "/api/v1/libraries/l/search"};
  // The body stays empty on purpose: without the mark this request would be accepted with empty
  // arguments.
  big.oversize = net::Oversize::announced;
  auto too_large = router::build_dispatch_args(search, big);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, Error::Kind::payload_too_large);
  EXPECT_TRUE(too_large.error().text().starts_with("E-CMD-IFACE-PAYLOAD_TOO_LARGE：")) << too_large.error();

  net::Request broken{.method = "POST", .target = "/api/v1/libraries/l/search", .body = "{"};
  auto bad = router::build_dispatch_args(search, broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::bad_request);
  // The parser's whole text is compared, since clients receive it as the message.
  EXPECT_EQ(bad.error().text(), "请求体不是合法 JSON：EOF while parsing an object at line 1 column 1");
}

TEST(RestGate, ThrottleWindowsAndTheirSweep) {
  // The throttle reads this variable through the lambda, so time moves only where the test moves
  // it.
  rate_limit::Nanos now{5'000'000'000};
  gate::PreAuthThrottle throttle([&] { return now; });
  // One window admits 500 calls per address; call 501 is refused although no time has passed.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(throttle.admit("127.0.0.1")) << i;
  EXPECT_FALSE(throttle.admit("127.0.0.1"));
  EXPECT_TRUE(throttle.admit("127.0.0.2")) << "per address";
  now += std::chrono::seconds(1);
  EXPECT_TRUE(throttle.admit("127.0.0.1")) << "a new window";

  // Windows two seconds old are forgotten at the next multiple of 4096 calls.
  now += std::chrono::seconds(2);
  // 503 calls were made above: 501 and 1 in the first window, 1 in the next. The loop adds 3593 to
  // reach 4096. Refused calls count as well, so the results are ignored.
  for (int i = 503; i < 4096; ++i) throttle.admit("::1");
  // Three addresses are still held, two of them stale, because no sweep has run yet.
  EXPECT_EQ(throttle.tracked(), 3u);
  throttle.admit("::1");  // the 4097th call sweeps
  // The clock stands at 8 s. The windows begun at 5 s and 6 s are at least two seconds old and go;
  // the one of "::1" began at 8 s and stays.
  EXPECT_EQ(throttle.tracked(), 1u);
}

// A key may spend 100 calls at once and regains one after 10 ms. The much shorter wait is still
// reported as 1 second, as Retry-After carries whole seconds and 0 would invite an immediate
// retry. Another key has its own allowance.
TEST(RestGate, LimiterBurstAndRetryAfter) {
  rate_limit::Nanos now{0};
  gate::RateLimiter limiter([&] { return now; });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.check("a").allowed) << i;
  const auto refused = limiter.check("a");
  ASSERT_FALSE(refused.allowed);
  EXPECT_EQ(rate_limit::retry_after_secs(refused.wait), 1u);
  EXPECT_TRUE(limiter.check("b").allowed);
  now += std::chrono::milliseconds(10);
  EXPECT_TRUE(limiter.check("a").allowed);
}

}  // namespace
}  // namespace lorvix::http_api
