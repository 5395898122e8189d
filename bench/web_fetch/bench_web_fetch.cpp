// The web import's page download (the guarded client, the content checks,
// the body read under its limit and the decoding to UTF-8) of a 5 MiB page
// from a loopback page server reached under a public-looking name, beside a
// bare libcurl GET of the same page into a string on a kept handle, in the
// same run (target: at most 1.2 times). A second line shows the guarded
// client's request and body read alone beside the same baseline, so that the
// cost of the UTF-8 check (which bare libcurl does not make) stands apart.
#include <curl/curl.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/test_http_server.hpp"
#include "app/import_web/web.hpp"
#include "bench/support/timing.hpp"

using namespace lorvix;

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

int main() {
  // Chinese text, as the pages this reads mostly are.
  std::string page = "<html><head><title>题</title></head><body><article>";
  while (page.size() + 64 < import::web::kMaxPageBytes) page += "<p>已知函数 f(x)=x^2，求 f(2) 的值。</p>\n";
  page.resize(import::web::kMaxPageBytes - 18, ' ');
  page += "</article></body>";
  page.resize(import::web::kMaxPageBytes, '\n');

  test_http_server::Server server([&](const test_http_server::Request&) {
    auto r = test_http_server::Response::text(page);
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
  });
  auto route = http_agent::testing::Route::map_http("http://pages.bench", server.port());
  if (!route) bench_support::die(route.error());
  auto url = import::web::validate_fetch_url("http://pages.bench/page.html");
  if (!url) bench_support::die(url.error().text());

  CURL* h = curl_easy_init();
  const std::string bare_url = server.url("/page.html");
  std::string bare_body;
  auto bare = [&] {
    bare_body.clear();
    curl_easy_setopt(h, CURLOPT_URL, bare_url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &bare_body);
    if (curl_easy_perform(h) != CURLE_OK || bare_body.size() != page.size()) bench_support::die("bare GET");
  };
  auto ours = [&] {
    auto fetched = import::web::fetch_page(*url);
    if (!fetched || fetched->html.size() != page.size()) bench_support::die(fetched ? "short page" : fetched.error().text());
  };
  auto read_only = [&] {
    auto response = import::web::public_import_agent().call(http_agent::Request::get(url->url));
    if (!response) bench_support::die(response.error().message);
    auto body = std::move(*response).into_reader().read_up_to(page.size() + 1);
    if (!body || body->size() != page.size()) bench_support::die("short body");
  };
  ours();
  bare();
  const auto [a, b] = bench_support::best_of_both(15, ours, bare);
  const auto [c, d] = bench_support::best_of_both(15, read_only, bare);
  std::printf("%-44s %10s %10s %8s\n", "", "ours", "bare", "ratio");
  std::printf("%-44s %7.2f ms %7.2f ms %7.2fx  (target <= 1.2x)\n", "5 MiB page: fetch_page", a * 1e3, b * 1e3, a / b);
  std::printf("%-44s %7.2f ms %7.2f ms %7.2fx\n", "5 MiB page: the guarded read alone", c * 1e3, d * 1e3, c / d);
  curl_easy_cleanup(h);
  return 0;
}
