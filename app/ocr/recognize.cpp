#include "app/ocr/recognize.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "app/base/net/net_guard.hpp"

namespace lorvix::ocr::recognize {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

Result<std::string, CURLUcode> part(CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(u, which, &raw, 0);
  std::unique_ptr<char, CurlFree> owned(raw);
  if (rc != CURLUE_OK) return fail(rc);
  return std::string(raw ? raw : "");
}

error::OcrError provider(std::string detail) { return error::OcrError::of(error::OcrError::Kind::Provider, std::move(detail)); }

}  // namespace

error::OcrError map_request_error(const http_agent::Error& e) {
  using Kind = error::OcrError::Kind;
  switch (e.kind) {
    case http_agent::ErrorKind::status:
      if (e.status == 401 || e.status == 403)
        return error::OcrError::of(Kind::Provider, fmt::format("HTTP {}：API key 无效或权限不足", e.status));
      if (e.status == 429) return error::OcrError::of(Kind::Provider, "HTTP 429：速率限制");
      if (e.status >= 500 && e.status <= 599)
        return error::OcrError::of(Kind::Failed, fmt::format("HTTP {}：OCR 服务暂时不可用（服务端错误），请稍后重试", e.status));
      return error::OcrError::of(Kind::Failed, fmt::format("HTTP {}", e.status));
    case http_agent::ErrorKind::timeout:
      return error::OcrError::of(Kind::Timeout);
    case http_agent::ErrorKind::io:
    case http_agent::ErrorKind::transport:
      break;
  }
  return error::OcrError::of(Kind::Failed, fmt::format("网络错误：{}", e.message));
}

Result<SchemeHost, error::OcrError> parse_scheme_host(std::string_view url) {
  const std::string text(url);
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail(provider(fmt::format("响应返回的 URL 无法解析（{}）：{}", curl_url_strerror(CURLUE_OUT_OF_MEMORY), url)));
  // Any scheme parses; which ones are allowed is the caller's decision.
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(provider(fmt::format("响应返回的 URL 无法解析（{}）：{}", curl_url_strerror(rc), url)));
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail(provider(fmt::format("响应返回的 URL 缺少 host：{}", url)));
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return fail(provider(fmt::format("响应返回的 URL 无法解析（{}）：{}", curl_url_strerror(scheme.error()), url)));
  return SchemeHost{std::move(*scheme), std::move(*host)};
}

Result<void, error::OcrError> validate_response_url(std::string_view url, std::string_view base_url) {
  const SchemeHost target = TRY(parse_scheme_host(url));
  if (target.scheme != "http" && target.scheme != "https")
    return fail(provider(fmt::format("SSRF 防护：响应返回的 URL scheme 非法（{}）：{}", target.scheme, url)));
  if (!net_guard::host_resolves_to_internal(target.host)) return {};
  auto base = parse_scheme_host(base_url);
  if (base && net_guard::host_resolves_to_internal(base->host)) return {};
  return fail(provider(fmt::format("SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：{}", url)));
}

Result<std::string, error::OcrError> download_zip(const http_agent::Agent& agent, const std::string& url) {
  auto response = agent.call(http_agent::Request::get(url).no_redirects().body_limit(kMaxArchiveBytes));
  if (!response) return fail(map_request_error(response.error()));
  auto bytes = std::move(*response).into_reader().read_up_to(kMaxArchiveBytes);
  if (!bytes) return fail(error::OcrError::of(error::OcrError::Kind::Failed, fmt::format("下载 zip 失败：{}", bytes.error().message)));
  return std::move(*bytes);
}

}  // namespace lorvix::ocr::recognize
