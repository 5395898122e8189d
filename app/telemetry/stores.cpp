#include "app/telemetry/stores.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "core/base/debug_text.hpp"

namespace lorvix::telemetry::stores {

sqlite::OpenOptions open_options() {
  return sqlite::OpenOptions{.read_only = false, .create = true, .uri = true, .no_mutex = true};
}

namespace {

template <class Store>
Result<Store> open_or_memory(const std::filesystem::path& dir, const char* file, bool make_parent,
                             std::string_view failure_tag) {
  const std::filesystem::path path = dir / file;
  Result<Store> store = [&]() -> Result<Store> {
    if (make_parent) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return fail(ec.message());
    }
    return open_file<Store>(path);
  }();
  if (store) return store;
  fmt::print(stderr, "{}{}）：{}\n", failure_tag, debug_text::quoted(path.string()), store.error());
  return open_memory<Store>();
}

}  // namespace

Result<Opened> open_all(const std::filesystem::path* dir) {
  if (dir == nullptr) {
    auto q = open_memory<queue::Queue>();
    if (!q) return fail(fmt::format("telemetry queue 不可用：{}", q.error()));
    auto h = open_memory<history::History>();
    if (!h) return fail(fmt::format("telemetry history 不可用：{}", h.error()));
    auto p = open_memory<perf_daily::PerfDaily>();
    if (!p) return fail(fmt::format("telemetry perf_daily 不可用：{}", p.error()));
    return Opened{std::move(*q), std::move(*h), std::move(*p)};
  }
  auto q = open_or_memory<queue::Queue>(*dir, queue::kFileName, false, "[telemetry] 打开队列 DB 失败（");
  if (!q) {
    fmt::print(stderr, "[telemetry] 内存队列也失败：{}，遥测将完全不工作\n", q.error());
    return fail(fmt::format("telemetry queue 不可用：{}", q.error()));
  }
  auto h = open_or_memory<history::History>(*dir, history::kFileName, true, "[telemetry] 打开历史 DB 失败（");
  if (!h) return fail(fmt::format("telemetry history 不可用：{}", h.error()));
  auto p = open_or_memory<perf_daily::PerfDaily>(*dir, perf_daily::kFileName, true,
                                                 "[telemetry] 打开性能聚合 DB 失败（");
  if (!p) return fail(fmt::format("telemetry perf_daily 不可用：{}", p.error()));
  return Opened{std::move(*q), std::move(*h), std::move(*p)};
}

}  // namespace lorvix::telemetry::stores
