// The interface audit log of one library, `.index/interface-log.db`: one row
// per call an outside agent made through the MCP server or the REST API.
// Rows are only ever added. Every use opens its own connection and drops it,
// so writers in both programs and on any thread meet only in SQLite's locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/row_writer.hpp"
#include "app/base/runtime.hpp"
#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"

namespace lorvix::interface_log {

namespace fs = std::filesystem;

// Opens `<root>/.index/<file_name>` (folder and file created when missing),
// runs `pragmas` and then `schema`, retrying every 20 ms for up to 2 s while
// SQLite reports the database busy or locked. Errors: "创建 .index 目录失败：…",
// or the failed step ("打开连接失败", "设置 PRAGMA 失败", "初始化 schema 失败")
// followed by "（<file_name>）：" and SQLite's text. The logs of calls share it.
Result<sqlite::Connection> open_library_db(const fs::path& root, std::string_view file_name,
                                           std::string_view pragmas, std::string_view schema);

// The steps under open_library_db, for a file anywhere: open, pragmas, schema,
// each attempt on a fresh connection, retried while busy or locked until
// `retry_for` has passed (zero: one attempt). The failure names its step.
struct OpenFailure {
  std::string_view step;  // "打开连接失败", "设置 PRAGMA 失败" or "初始化 schema 失败"
  std::string message;    // SQLite's text
};
Result<sqlite::Connection, OpenFailure> open_db(const fs::path& file, std::string_view pragmas,
                                                std::string_view schema, std::chrono::milliseconds retry_for);
inline constexpr std::chrono::milliseconds kBusyRetryFor{2000};
// The pragmas of the logs and stores kept with a rollback journal.
inline constexpr std::string_view kRollbackPragmas =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;";

struct InterfaceLogEntry {
  std::int64_t ts = 0;
  std::string source;
  std::string identity;
  std::string tool;
  std::string input_summary;
  std::string result_summary;
  std::int64_t duration_ms = 0;
  std::string status;

  bool operator==(const InterfaceLogEntry&) const = default;
};
void to_json(nlohmann::ordered_json& j, const InterfaceLogEntry& e);

inline constexpr std::size_t kDefaultRecent = 50;
inline constexpr std::size_t kMaxRecent = 100;

class InterfaceLog {
 public:
  static Result<InterfaceLog> open(const fs::path& root);

  // The new row's id; `ts` is the current wall-clock second.
  Result<std::int64_t> insert(std::string_view source, std::string_view identity, std::string_view tool,
                              std::string_view input_summary, std::string_view result_summary,
                              std::int64_t duration_ms, std::string_view status);

  // The row on any open connection to the file; `entry.ts` as given.
  static Result<std::int64_t> insert_on(sqlite::Connection& conn, const InterfaceLogEntry& entry);

  // Hands the row to this process's writer of the library's audit log and
  // returns at once (or, with the writer's queue full, once there is room).
  // Failures are dropped, as every logging failure of the callers is.
  static void write_later(runtime::Runtime& runtime, const fs::path& root, InterfaceLogEntry entry);
  // The same in two steps, for a caller that hands the row on later from
  // another thread: the writer, had on the caller's runtime, and the row.
  static std::shared_ptr<row_writer::Writer> writer(runtime::Runtime& runtime, const fs::path& root);
  static row_writer::Row row(InterfaceLogEntry entry);
  // Waits until every row handed to the writer so far is written.
  static void flush_pending(const fs::path& root);

  // The newest rows first (by id), at most min(limit, 100); 50 without a limit.
  Result<std::vector<InterfaceLogEntry>> recent(std::optional<std::uint64_t> limit);

 private:
  explicit InterfaceLog(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;
};

}  // namespace lorvix::interface_log

namespace lorvix::commands {
class Registry;
void register_interface_log_commands(Registry& registry);
}  // namespace lorvix::commands
