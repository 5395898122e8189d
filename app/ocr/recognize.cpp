/*
 * Turns failed HTTP calls into OCR errors, decides whether an address the service answered with
 * may be requested, and reads the result archive into memory. Both the answered URL and the
 * configured base go through parse_scheme_host, and net_guard judges their hosts. download_zip
 * does not run that check itself, so validate_response_url has to come before it. Failures travel
 * back as values in Result.
 */
#include "app/ocr/recognize.hpp"

#include <memory>

#include <fmt/format.h>

#include "app/base/net/net_guard.hpp"

namespace lorvix::ocr::recognize {

namespace {

error::OcrError provider(std::string detail) { return error::OcrError::of(error::OcrError::Kind::Provider, std::move(detail)); }

}  // namespace

error::OcrError map_request_error(const http_agent::Error& e) {
  using Kind = error::OcrError::Kind;
  switch (e.kind) {
    case http_agent::ErrorKind::status:
      // Refused keys and rate limits become Provider errors, 5xx becomes Failed with a hint to
      // retry, and the rest, such as 404, becomes a bare Failed.
      if (e.status == 401 || e.status == 403)
        return error::OcrError::of(Kind::Provider, fmt::format("HTTP {}：API key 无效或权限不足", e.status));
      if (e.status == 429) return error::OcrError::of(Kind::Provider, "HTTP 429：速率限制");
      if (e.status >= 500 && e.status <= 599)
        return error::OcrError::of(Kind::Failed, fmt::format("HTTP {}：OCR 服务暂时不可用（服务端错误），请稍后重试", e.status));
      return error::OcrError::of(Kind::Failed, fmt::format("HTTP {}", e.status));
    case http_agent::ErrorKind::timeout:
      return error::OcrError::of(Kind::Timeout);
    case http_agent::ErrorKind::transport:
      return error::OcrError::of(Kind::Network, e.message);
    case http_agent::ErrorKind::io:
      break;
  }
  // Reached for io through its break, so the function returns an error for that kind too.
  return error::OcrError::of(Kind::Failed, fmt::format("网络错误：{}", e.message));
}

Result<SchemeHost, error::OcrError> parse_scheme_host(std::string_view url) {
  auto parts = url_split::scheme_host(url);
  if (!parts) return fail(provider(parts.error().text()));
  return std::move(*parts);
}

Result<void, error::OcrError> validate_response_url(std::string_view url, std::string_view base_url) {
  const SchemeHost target = TRY(parse_scheme_host(url));
  if (target.scheme != "http" && target.scheme != "https")
    return fail(provider(fmt::format("SSRF 防护：响应返回的 URL scheme 非法（{}）：{}", target.scheme, url)));
  // A public target passes here without the base being looked at.
  if (!net_guard::host_resolves_to_internal(target.host)) return {};
  auto base = parse_scheme_host(base_url);
  // A base that does not parse counts as not internal, so the internal target is refused below.
  if (base && net_guard::host_resolves_to_internal(base->host)) return {};
  return fail(provider(fmt::format("SSRF 防护：响应把请求指向内网/环回/链路本地地址，已拒绝：{}", url)));
}

Result<std::string, error::OcrError> download_zip(const http_agent::Agent& agent, const std::string& url) {
  // One byte past the limit tells an archive too large, which could never
  // open once cut.
  auto response = agent.call(http_agent::Request::get(url).no_redirects().body_limit(kMaxArchiveBytes + 1));
  if (!response) return fail(map_request_error(response.error()));
  auto bytes = std::move(*response).into_reader().read_up_to(kMaxArchiveBytes + 1);
  using Kind = error::OcrError::Kind;
  if (!bytes) return fail(error::OcrError::of(Kind::Failed, fmt::format("下载 zip 失败：{}", bytes.error().message)));
  // 209,715,200 bytes pass; the extra byte allowed above makes 209,715,201 visible here as too
  // large.
  if (bytes->size() > kMaxArchiveBytes)
    return fail(error::OcrError::of(
        Kind::Failed, fmt::format("下载 zip 失败：结果压缩包超过 {} MiB（{} 字节）上限，已停止下载", kMaxArchiveBytes >> 20,
                                  kMaxArchiveBytes)));
  return std::move(*bytes);
}

}  // namespace lorvix::ocr::recognize
