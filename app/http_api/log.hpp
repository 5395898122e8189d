// The REST call log of one library, `.index/http-api-call-log.db`: one row
// per answered request (and per refusal of the authentication layer or the
// rate limiter). The rows of one process reach the file through its one
// writer, in batches; readers open their own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/base/row_writer.hpp"
#include "app/base/runtime.hpp"
#include "app/base/sqlite.hpp"
#include "app/http_api/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::http_api::log {

inline constexpr std::string_view kFileName = "http-api-call-log.db";

class HttpApiCallLog {
 public:
  // Creates `.index` and the database when missing; no busy retry beyond
  // SQLite's own timeout.
  static ApiResult<HttpApiCallLog> open(const std::filesystem::path& root);

  ApiResult<> insert(std::string_view token_name, std::string_view method, std::string_view path,
                      std::uint16_t status, std::int64_t duration_ms);
  ApiResult<std::uint64_t> count();
  // Waits until every row handed to this process's writer so far is written.
  static void flush_pending(const std::filesystem::path& root);

  // Hands the call-log row and the audit row ("http_api") to the writers of
  // their files and sends the analytics event "http.api_called", each
  // whatever became of the others; every failure is dropped. Returns at
  // once, or once a full writer queue has room.
  static void spawn_write(runtime::Runtime& runtime, std::filesystem::path root, std::string token_name,
                          std::string method, std::string path, std::uint16_t status, std::int64_t duration_ms);

 private:
  friend class CallLogWriters;
  static ApiResult<sqlite::Connection> open_connection(const std::filesystem::path& root);
  explicit HttpApiCallLog(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;
};

// The writers of one library's call log and audit log, held between calls
// (a lookup builds and compares their paths each time); a stopped one is
// looked up again, so the rows go where `spawn_write`'s would.
class CallLogWriters {
 public:
  CallLogWriters(runtime::Runtime& runtime, std::filesystem::path root);
  // What `spawn_write` does, through the held writers. Any thread.
  void write(std::string token_name, std::string method, std::string path, std::uint16_t status,
             std::int64_t duration_ms);

 private:
  runtime::Runtime& runtime_;
  const std::filesystem::path root_;
  std::mutex mutex_;
  std::shared_ptr<row_writer::Writer> call_log_;   // guarded by mutex_
  std::shared_ptr<row_writer::Writer> interface_;  // guarded by mutex_
};

// Whole milliseconds from `start` to now, 0 if negative.
std::int64_t millis_since(std::chrono::steady_clock::time_point start);

}  // namespace lorvix::http_api::log
