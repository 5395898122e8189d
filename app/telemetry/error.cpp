// The analytics error's text.
#include "app/telemetry/error.hpp"

#include <fmt/format.h>

namespace lorvix::telemetry {

std::string Error::text() const {
  switch (kind) {
    case Kind::unavailable: return fmt::format("telemetry {} 不可用：{}", store, detail);
    case Kind::keychain: return detail;
    case Kind::request: return "Worker delete 请求失败：" + detail;
    case Kind::status: return fmt::format("Worker delete 请求失败：status code {}", status);
    case Kind::read_reply: return "读取 Worker 响应失败：" + detail;
    case Kind::parse_reply: return "解析 Worker 响应失败：" + detail;
  }
  // Each enumerator returns from the switch, so this line is reached only if kind holds a value
  // outside them; the bare detail is then the whole text.
  return detail;
}

}  // namespace lorvix::telemetry
