/*
 * Checks how URLs found in an OCR provider's response are split and vetted, how failed HTTP
 * requests become OcrError values, and how a result archive is downloaded. The first three
 * subjects are tables of literal inputs with the exact kinds and user-visible texts expected, so a
 * change of wording in the code has to be made here as well. The download test talks to an HTTP
 * server started inside the test, whose handler chooses the answer by request path. The tests
 * share no state and can run in any order.
 */
#include "app/ocr/recognize.hpp"

#include <gtest/gtest.h>

#include "app/base/net/testing/test_http_server.hpp"

#include <string>
#include <vector>

namespace lorvix::ocr::recognize {
namespace {

TEST(ParseSchemeHost, SplitsAbsoluteUrlsOfAnyScheme) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"https://Example.COM:8443/a?b#c", "https", "Example.COM"},
      {"HTTP://127.0.0.1/x", "http", "127.0.0.1"},
      {"http://[::1]:80/", "http", "[::1]"},
      {"ftp://files.example.org/f", "ftp", "files.example.org"},
  };
  for (const auto& c : cases) {
    auto parts = parse_scheme_host(c.url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error().to_string();
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
  }
}

TEST(ParseSchemeHost, RefusesUnparsableUrlsAndUrlsWithoutHost) {
  auto bad = parse_scheme_host("not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, error::OcrError::Kind::Provider);
  // to_string puts the error code and a label in front of the detail. The parser's own reason
  // stands inside the brackets, so only the text before it and the URL after it are pinned.
  EXPECT_TRUE(bad.error().to_string().starts_with("E-CMD-OCR-PROVIDER: OCR provider 错误：响应返回的 URL 无法解析（"))
      << bad.error().to_string();
  EXPECT_TRUE(bad.error().detail.ends_with("）：not a url")) << bad.error().detail;

  // This URL does parse, but nothing stands between the second and third slash, so it gets the
  // message for a missing host.
  auto hostless = parse_scheme_host("file:///etc/passwd");
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().detail, "响应返回的 URL 缺少 host：file:///etc/passwd");
}

TEST(MapRequestError, StatusesTimeoutsAndTransport) {
  using http_agent::ErrorKind;
  using Kind = error::OcrError::Kind;
  struct Case {
    http_agent::Error in;
    Kind kind;
    std::string detail;
  };
  // The message "x" of a status error must not reach the detail. Statuses 500 and 599 mark the
  // ends of the server-error range, and 600 falls back to the bare number. A timeout drops its
  // message, a transport error keeps it unchanged, and an io error gets a prefix.
  const std::vector<Case> cases = {
      {{ErrorKind::status, {}, 401, "x"}, Kind::Provider, "HTTP 401：API key 无效或权限不足"},
      {{ErrorKind::status, {}, 403, "x"}, Kind::Provider, "HTTP 403：API key 无效或权限不足"},
      {{ErrorKind::status, {}, 429, "x"}, Kind::Provider, "HTTP 429：速率限制"},
      {{ErrorKind::status, {}, 404, "x"}, Kind::Failed, "HTTP 404"},
      {{ErrorKind::status, {}, 400, "x"}, Kind::Failed, "HTTP 400"},
      {{ErrorKind::status, {}, 500, "x"}, Kind::Failed, "HTTP 500：OCR 服务暂时不可用（服务端错误），请稍后重试"},
      {{ErrorKind::status, {}, 503, "x"}, Kind::Failed, "HTTP 503：OCR 服务暂时不可用（服务端错误），请稍后重试"},
      {{ErrorKind::status, {}, 599, "x"}, Kind::Failed, "HTTP 599：OCR 服务暂时不可用（服务端错误），请稍后重试"},
      {{ErrorKind::status, {}, 600, "x"}, Kind::Failed, "HTTP 600"},
      {{ErrorKind::timeout, {}, 0, "timed out"}, Kind::Timeout, ""},
      {{ErrorKind::transport, {}, 0, "Could not resolve host"}, Kind::Network, "Could not resolve host"},
      {{ErrorKind::io, http_agent::IoKind::permission_denied, 0, "refused"}, Kind::Failed, "网络错误：refused"},
  };
  for (const auto& c : cases) {
    const auto e = map_request_error(c.in);
    EXPECT_EQ(e.kind, c.kind) << c.detail;
    EXPECT_EQ(e.detail, c.detail);
  }
  // Timeouts and transport failures are the kinds a caller may try again.
  EXPECT_TRUE(map_request_error({ErrorKind::timeout, {}, 0, ""}).retryable());
  const auto unreachable = map_request_error({ErrorKind::transport, {}, 0, "Could not resolve host"});
  EXPECT_EQ(unreachable.code(), "E-CMD-OCR-NETWORK");
  EXPECT_TRUE(unreachable.retryable());
}

TEST(ValidateResponseUrl, SchemesAndInternalHosts) {
  // Literals only (and localhost, from the hosts file): no lookup leaves the machine.
  const std::string saas = "https://8.8.4.4";
  struct Case {
    std::string url;
    std::string base;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://8.8.8.8/a.zip", saas, ""},
      {"HTTP://1.1.1.1/a.zip", saas, ""},
      {"http://203.0.113.9/a.zip", saas, "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://203.0.113.9/a.zip"},
      {"ftp://8.8.8.8/a.zip", saas, "SSRF 防护：响应返回的 URL scheme 非法（ftp）：ftp://8.8.8.8/a.zip"},
      {"file:///etc/passwd", saas, "响应返回的 URL 缺少 host：file:///etc/passwd"},
      {"not a url", saas, "响应返回的 URL 无法解析"},
      {"http://127.0.0.1:9000/up", saas, "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://127.0.0.1:9000/up"},
      {"http://10.1.2.3/up", saas, "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://10.1.2.3/up"},
      {"http://[::1]/up", saas, "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://[::1]/up"},
      {"http://169.254.169.254/latest", saas, "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://169.254.169.254/latest"},
      {"http://localhost:9000/up", saas, "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://localhost:9000/up"},
      {"http://127.0.0.1:9000/up", "http://127.0.0.1:8000", ""},
      {"http://192.168.1.5/up", "http://localhost:8000", ""},
      {"http://127.0.0.1:9000/up", "::not a base", "SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：http://127.0.0.1:9000/up"},
  };
  for (const auto& c : cases) {
    auto v = validate_response_url(c.url, c.base);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.url << ": " << v.error().detail;
      continue;
    }
    ASSERT_FALSE(v) << c.url;
    EXPECT_EQ(v.error().kind, error::OcrError::Kind::Provider) << c.url;
    // Compared by prefix, because the row for "not a url" gives only the start of its message; the
    // text after it comes from the URL parser.
    EXPECT_EQ(v.error().detail.substr(0, c.error.size()), c.error) << c.url;
  }
}

TEST(DownloadZip, ReadsUpTo200MiBAndFollowsNoRedirect) {
  // 209715200 + 10 bytes, just over the limit. It is declared before the server because the
  // handler holds it by reference, and locals are destroyed in reverse order.
  const std::string big((200u << 20) + 10, 'z');
  test_http_server::Server peer([&](const test_http_server::Request& req) {
    if (req.target == "/small.zip") return test_http_server::Response::text("PK small");
    if (req.target == "/big.zip") return test_http_server::Response::text(big);
    // Exactly the limit, cut from the same string.
    if (req.target == "/full.zip") return test_http_server::Response::text(big.substr(0, kMaxArchiveBytes));
    if (req.target == "/moved.zip") return test_http_server::Response::redirect("/small.zip");
    return test_http_server::Response::text("gone", 404);
  });
  const auto agent = http_agent::configured_agent(60, true);
  EXPECT_EQ(download_zip(agent, peer.url("/small.zip")).value(), "PK small");
  // A redirect answer is what was downloaded.
  EXPECT_EQ(download_zip(agent, peer.url("/moved.zip")).value().find("PK small"), std::string::npos);
  auto missing = download_zip(agent, peer.url("/none.zip"));
  ASSERT_FALSE(missing);
  // The same text that the mapping table above expects for a 404.
  EXPECT_EQ(missing.error().detail, "HTTP 404");
  auto full = download_zip(agent, peer.url("/full.zip"));
  ASSERT_TRUE(full) << full.error().detail;
  // The limit is inclusive: an archive of exactly this size arrives whole.
  EXPECT_EQ(full->size(), kMaxArchiveBytes);
  full->clear();
  // One byte more could only be cut short, which no reader opens: it is
  // refused for what it is.
  auto over = download_zip(agent, peer.url("/big.zip"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, error::OcrError::Kind::Failed);
  // The size in the text is 200 × 1024 × 1024 = 209715200 bytes.
  EXPECT_EQ(over.error().detail, "下载 zip 失败：结果压缩包超过 200 MiB（209715200 字节）上限，已停止下载");
}

}  // namespace
}  // namespace lorvix::ocr::recognize
