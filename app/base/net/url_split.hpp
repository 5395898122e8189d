// The scheme and host of an absolute URL, as libcurl's URL parser reads it
// once backslashes are read as a browser reads them: the network guard's
// callers decide by them where a request may go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::url_split {

struct SchemeHost {
  std::string scheme;  // lower case, as the URL parser normalises it
  std::string host;    // an IPv6 literal keeps its brackets
};

struct SplitError {
  enum class Kind : std::uint8_t { Unparsable, NoHost };
  Kind kind = Kind::Unparsable;
  std::string url;
  std::string reason;  // the parser's text, or why libcurl did not load; empty for NoHost

  // "响应返回的 URL 无法解析（<reason>）：<url>" or "响应返回的 URL 缺少 host：<url>".
  std::string text() const;
};

// Any scheme parses; which ones are allowed is the caller's decision. An
// http(s) URL is read as by as_browsers_read.
Result<SchemeHost, SplitError> scheme_host(std::string_view url);

// An http or https URL (the scheme in any letter case) with every "\" before
// its query and fragment turned into "/", as a browser's address bar reads
// it: "http://127.0.0.1\@8.8.4.4/" is host 127.0.0.1 there, and a check and
// a fetch that read it otherwise would not agree on the host. Any other text
// comes back as it is.
std::string as_browsers_read(std::string_view url);

}  // namespace lorvix::url_split
