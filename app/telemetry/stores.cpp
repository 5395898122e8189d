/*
 * Opens the queue, history and performance stores and returns them together, or the first error
 * that leaves one of them unavailable. With a directory, each store tries its file and falls back
 * to memory independently, so one may be in memory while the others are on disk. Without a
 * directory, all three go directly to memory.
 */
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
sqlite::SqlResult<Store> open_or_memory(const std::filesystem::path& dir, const char* file, bool make_parent,
                                        std::string_view failure_tag) {
  const std::filesystem::path path = dir / file;
  std::error_code ec;
  // An existing directory sets no error, so ec, not the return value, tells success from failure.
  if (make_parent) std::filesystem::create_directories(path.parent_path(), ec);
  std::string why = ec.message();
  if (!ec) {
    auto store = open_file<Store>(path);
    if (store) return store;
    why = std::move(store).error().message;
  }
  // The tag ends with an opening full-width bracket, which this format closes after the path.
  fmt::print(stderr, "{}{}）：{}\n", failure_tag, debug_text::quoted(path.string()), why);
  return open_memory<Store>();
}

Error unavailable(std::string_view store, sqlite::Error cause) {
  return Error{.kind = Error::Kind::unavailable, .detail = std::move(cause.message), .store = std::string(store)};
}

}  // namespace

Result<Opened, Error> open_all(const std::filesystem::path* dir) {
  // No file was tried, so this branch prints no fallback lines.
  if (dir == nullptr) {
    auto q = open_memory<queue::Queue>();
    if (!q) return fail(unavailable("queue", std::move(q).error()));
    auto h = open_memory<history::History>();
    if (!h) return fail(unavailable("history", std::move(h).error()));
    auto p = open_memory<perf_daily::PerfDaily>();
    if (!p) return fail(unavailable("perf_daily", std::move(p).error()));
    return Opened{std::move(*q), std::move(*h), std::move(*p)};
  }
  // The queue does not create its directory; TelemetryState::init has done so before calling.
  auto q = open_or_memory<queue::Queue>(*dir, queue::kFileName, false, "[telemetry] 打开队列 DB 失败（");
  if (!q) {
    // Printed before the error is moved from in the return below.
    fmt::print(stderr, "[telemetry] 内存队列也失败：{}，遥测将完全不工作\n", q.error().message);
    return fail(unavailable("queue", std::move(q).error()));
  }
  auto h = open_or_memory<history::History>(*dir, history::kFileName, true, "[telemetry] 打开历史 DB 失败（");
  if (!h) return fail(unavailable("history", std::move(h).error()));
  auto p = open_or_memory<perf_daily::PerfDaily>(*dir, perf_daily::kFileName, true,
                                                 "[telemetry] 打开性能聚合 DB 失败（");
  if (!p) return fail(unavailable("perf_daily", std::move(p).error()));
  return Opened{std::move(*q), std::move(*h), std::move(*p)};
}

}  // namespace lorvix::telemetry::stores
