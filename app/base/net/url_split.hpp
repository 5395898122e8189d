// The scheme and host of an absolute URL, as libcurl's URL parser reads it:
// the network guard's callers decide by them where a request may go.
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
  std::string reason;  // the parser's text; empty for NoHost

  // "响应返回的 URL 无法解析（<reason>）：<url>" or "响应返回的 URL 缺少 host：<url>".
  std::string text() const;
};

// Any scheme parses; which ones are allowed is the caller's decision.
Result<SchemeHost, SplitError> scheme_host(std::string_view url);

}  // namespace lorvix::url_split
