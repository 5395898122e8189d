/*
 * Splits an absolute URL into scheme and host with libcurl's URL parser, whose functions are
 * reached through a library loaded at run time. scheme_host() first rewrites backslashes through
 * as_browsers_read(), then loads the library, parses the text and reads the parts out one by one.
 * Every failure comes back as a SplitError holding the URL as the caller gave it, not the
 * rewritten text.
 */
#include "app/base/net/url_split.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "app/base/net/curl_lib.hpp"
#include "core/base/ascii.hpp"

namespace lorvix::url_split {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_lib::api().url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_lib::api().free(p); }
};

Result<std::string, CURLUcode> part(const curl_lib::Api& curl, CURLU* u, CURLUPart which) {
  char* raw = nullptr;
  const CURLUcode rc = curl.url_get(u, which, &raw, 0);
  // Takes ownership before the code is checked, so a string from the parser is freed on both
  // paths; a null one is skipped.
  std::unique_ptr<char, CurlFree> owned(raw);
  if (rc != CURLUE_OK) return fail(rc);
  return std::string(raw ? raw : "");
}

SplitError unparsable(const curl_lib::Api& curl, std::string_view url, CURLUcode rc) {
  return SplitError{SplitError::Kind::Unparsable, std::string(url), curl.url_strerror(rc)};
}

}  // namespace

std::string SplitError::text() const {
  if (kind == Kind::NoHost) return fmt::format("响应返回的 URL 缺少 host：{}", url);
  return fmt::format("响应返回的 URL 无法解析（{}）：{}", reason, url);
}

std::string as_browsers_read(std::string_view url) {
  std::string out(url);
  const std::size_t colon = out.find(':');
  if (colon == std::string::npos) return out;
  const std::string_view scheme = std::string_view(out).substr(0, colon);
  if (!ascii::iequals(scheme, "http") && !ascii::iequals(scheme, "https")) return out;
  const std::size_t end = std::min(out.find_first_of("?#"), out.size());
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(colon), out.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
  return out;
}

Result<SchemeHost, SplitError> scheme_host(std::string_view url) {
  const std::string text = as_browsers_read(url);
  auto loaded = curl_lib::load();
  if (!loaded) return fail(SplitError{SplitError::Kind::Unparsable, std::string(url), loaded.error().text()});
  const curl_lib::Api& curl = **loaded;
  std::unique_ptr<CURLU, UrlDeleter> u(curl.url());
  if (!u) return fail(unparsable(curl, url, CURLUE_OUT_OF_MEMORY));
  if (const CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(unparsable(curl, url, rc));
  auto host = part(curl, u.get(), CURLUPART_HOST);
  // A host the parser does not report and one that is empty are the same error to the caller.
  if (!host || host->empty()) return fail(SplitError{SplitError::Kind::NoHost, std::string(url), {}});
  auto scheme = part(curl, u.get(), CURLUPART_SCHEME);
  if (!scheme) return fail(unparsable(curl, url, scheme.error()));
  return SchemeHost{std::move(*scheme), std::move(*host)};
}

}  // namespace lorvix::url_split
