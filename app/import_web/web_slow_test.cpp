// A page whose body stops halfway: the head and the first bytes arrive, then
// nothing. The request's own time limit ends the fetch (about 30 s) with the
// body-read failure, before any window is opened.
#include "app/import_web/web.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/import_web/page_host_fixture.hpp"
#include "tests/support/budgets.hpp"

namespace lorvix::import::web {
namespace {

using testing::PageHost;
using testing::PageServer;
using namespace std::chrono_literals;

TEST(WebStall, AStalledBodyEndsAtTheRequestLimit) {
  PageServer pages;
  pages.route("http://pages.test");
  auto stalled = PageServer::html("<html><body><p>" + std::string(64 * 1024, 'x') + "</p></body></html>");
  stalled.stall_after = 4096;
  stalled.body_delay = std::chrono::seconds(kRequestSecs) + test_support::budget::kServerStart;
  pages.page("/slow", stalled);

  runtime::Runtime pool(2);
  PageHost host;
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch_and_extract(host, &pool, "http://pages.test/slow");
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(r);
  const std::string text = r.error().text();
  EXPECT_TRUE(text.starts_with("E-CMD-IMPORT-WEB_FETCH: 读取网页正文失败：")) << text;
  EXPECT_NE(text.find("4096"), std::string::npos) << "what had arrived: " << text;
  EXPECT_GE(took, std::chrono::seconds(kRequestSecs) - 1s);
  EXPECT_LT(took, std::chrono::seconds(kRequestSecs) + test_support::budget::kServerStart);
  EXPECT_TRUE(host.opened().empty());
}

}  // namespace
}  // namespace lorvix::import::web
