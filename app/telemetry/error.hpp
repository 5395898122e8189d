// The failure of analytics work beyond a single store statement (whose
// failure is SQLite's own error): a store that cannot be had even in memory,
// the keychain write of the consent, a deletion request. Its text is what
// start-up prints and the revocation reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::telemetry {

struct Error : WordedError<Error> {
  enum class Kind : std::uint8_t {
    unavailable,   // "telemetry <store> 不可用：<cause>"
    keychain,      // the keychain's own words
    request,       // "Worker delete 请求失败：<cause>"
    status,        // "Worker delete 请求失败：status code <status>"
    read_reply,    // "读取 Worker 响应失败：<cause>"
    parse_reply,   // "解析 Worker 响应失败：<cause>"
  };
  Kind kind = Kind::unavailable;
  std::string detail;   // the cause's words
  std::string store;    // unavailable: "queue", "history" or "perf_daily"
  std::uint16_t status = 0;

  std::string text() const;
  bool operator==(const Error&) const = default;
};

}  // namespace lorvix::telemetry
