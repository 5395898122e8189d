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

  struct Name {
    std::string_view root, want;
  } names[] = {{"/tmp/题库", "题库"}, {"/tmp/题库/", "题库"}, {"lib", "lib"}, {"/", ""}, {"/tmp/a/..", ""}};
  for (const auto& n : names) EXPECT_EQ(router::library_name(n.root), n.want) << n.root;
}

TEST(RestGate, ThrottleWindowsAndTheirSweep) {
  rate_limit::Nanos now{5'000'000'000};
  gate::PreAuthThrottle throttle([&] { return now; });
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(throttle.admit("127.0.0.1")) << i;
  EXPECT_FALSE(throttle.admit("127.0.0.1"));
  EXPECT_TRUE(throttle.admit("127.0.0.2")) << "per address";
  now += std::chrono::seconds(1);
  EXPECT_TRUE(throttle.admit("127.0.0.1")) << "a new window";

  // Windows two seconds old are forgotten at the next multiple of 4096 calls.
  now += std::chrono::seconds(2);
  for (int i = 503; i < 4096; ++i) throttle.admit("::1");
  EXPECT_EQ(throttle.tracked(), 3u);
  throttle.admit("::1");  // the 4097th call sweeps
  EXPECT_EQ(throttle.tracked(), 1u);
}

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
