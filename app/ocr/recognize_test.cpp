#include "app/ocr/recognize.hpp"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(bad.error().to_string().starts_with("E-CMD-OCR-PROVIDER: OCR provider 错误：响应返回的 URL 无法解析（"))
      << bad.error().to_string();
  EXPECT_TRUE(bad.error().detail.ends_with("）：not a url")) << bad.error().detail;

  auto hostless = parse_scheme_host("file:///etc/passwd");
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().detail, "响应返回的 URL 缺少 host：file:///etc/passwd");
}

}  // namespace
}  // namespace lorvix::ocr::recognize
