// Opening a library's call logs with the busy retry, and the audit log's rows.
#include "app/interface_log/interface_log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/io_error.hpp"
#include "app/commands/registry.hpp"

namespace lorvix::interface_log {

namespace {

constexpr std::string_view kFile = "interface-log.db";
// Runs on every open, hence IF NOT EXISTS. AUTOINCREMENT never hands out an id twice, which lets
// recent() take id order as insertion order.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS interface_log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " ts INTEGER NOT NULL,"
    " source TEXT NOT NULL,"
    " identity TEXT NOT NULL,"
    " tool TEXT NOT NULL,"
    " input_summary TEXT NOT NULL,"
    " result_summary TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL,"
    " status TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_interface_log_ts ON interface_log(ts);";

constexpr auto kRetryStep = std::chrono::milliseconds(20);

// The two codes that can pass by themselves once another connection lets go; open_db gives up at
// once on others.
bool busy(const sqlite::Error& e) { return e.code == SQLITE_BUSY || e.code == SQLITE_LOCKED; }

// `step` views a string literal, so it stays valid after open_once returns.
struct StepError {
  std::string_view step;
  sqlite::Error error;
};

// One attempt. A failure in a later step drops the connection on return, so the next attempt
// inherits no half-configured state.
Result<sqlite::Connection, StepError> open_once(const std::string& path, std::string_view pragmas,
                                                std::string_view schema) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) return fail(StepError{"打开连接失败", std::move(conn).error()});
  if (auto r = conn->exec(pragmas); !r) return fail(StepError{"设置 PRAGMA 失败", std::move(r).error()});
  if (auto r = conn->exec(schema); !r) return fail(StepError{"初始化 schema 失败", std::move(r).error()});
  return std::move(*conn);
}

}  // namespace

// The deadline is looked at only after an attempt has failed, so even a `retry_for` of zero tries
// once. An attempt under way is not cut short, and the total wait can exceed `retry_for`.
Result<sqlite::Connection, OpenFailure> open_db(const fs::path& file, std::string_view pragmas,
                                                std::string_view schema, std::chrono::milliseconds retry_for) {
  const std::string path = file.string();
  // A steady clock, so that a change of the system time neither stretches nor ends the wait.
  const auto deadline = std::chrono::steady_clock::now() + retry_for;
  for (;;) {
    auto conn = open_once(path, pragmas, schema);
    if (conn) return std::move(*conn);
    if (!busy(conn.error().error) || std::chrono::steady_clock::now() >= deadline)
      return fail(OpenFailure{conn.error().step, conn.error().error.message});
    std::this_thread::sleep_for(kRetryStep);
  }
}

Result<sqlite::Connection> open_library_db(const fs::path& root, std::string_view file_name,
                                           std::string_view pragmas, std::string_view schema) {
  const fs::path dir = root / ".index";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The error code decides, not the return value: create_directories also returns false when the
  // folder is already there.
  if (ec) return fail("创建 .index 目录失败：" + os::IoError::from_code(ec).message);
  auto conn = open_db(dir / file_name, pragmas, schema, kBusyRetryFor);
  if (!conn) return fail(fmt::format("{}（{}）：{}", conn.error().step, file_name, conn.error().message));
  return std::move(*conn);
}

// The ordered JSON type keeps the keys in the order written here, with ts first. The names are
// camelCase, unlike the columns of the table.
void to_json(nlohmann::ordered_json& j, const InterfaceLogEntry& e) {
  j = nlohmann::ordered_json{{"ts", e.ts},
                             {"source", e.source},
                             {"identity", e.identity},
                             {"tool", e.tool},
                             {"inputSummary", e.input_summary},
                             {"resultSummary", e.result_summary},
                             {"durationMs", e.duration_ms},
                             {"status", e.status}};
}

Result<InterfaceLog> InterfaceLog::open(const fs::path& root) {
  return InterfaceLog(TRY(open_library_db(root, kFile, kRollbackPragmas, kSchema)));
}

Result<std::int64_t> InterfaceLog::insert(std::string_view source, std::string_view identity, std::string_view tool,
                                          std::string_view input_summary, std::string_view result_summary,
                                          std::int64_t duration_ms, std::string_view status) {
  // The timestamp is taken here, at the insert; rows that go through row() carry the time their
  // caller put in.
  return insert_on(conn_, InterfaceLogEntry{static_cast<std::int64_t>(os::now_secs()), std::string(source),
                                            std::string(identity), std::string(tool), std::string(input_summary),
                                            std::string(result_summary), duration_ms, std::string(status)});
}

Result<std::int64_t> InterfaceLog::insert_on(sqlite::Connection& conn, const InterfaceLogEntry& e) {
  auto stmt = conn.prepare(
      "INSERT INTO interface_log (ts, source, identity, tool, input_summary, result_summary, duration_ms, status)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  // A failed prepare is turned into the result type of bind_all, so that prepare, bind and run
  // share the single error exit below. The values follow the column list, ?1 being ts and ?8
  // status.
  auto inserted = stmt ? stmt->bind_all(e.ts, e.source, e.identity, e.tool, e.input_summary, e.result_summary,
                                        e.duration_ms, e.status)
                       : sqlite::SqlResult<void>(fail(stmt.error()));
  if (inserted) inserted = stmt->run();
  if (!inserted) return fail("插入 interface-log 失败：" + inserted.error().message);
  return conn.last_insert_rowid();
}

// The opener captures `root` by value, so it does not depend on the caller's path staying alive
// until the writer uses it.
std::shared_ptr<row_writer::Writer> InterfaceLog::writer(runtime::Runtime& runtime, const fs::path& root) {
  return row_writer::for_file(runtime, root / ".index" / kFile,
                              [root] { return open_library_db(root, kFile, kRollbackPragmas, kSchema); });
}

// The entry moves into the closure, which makes the row independent of the caller. A null
// connection means the row is dropped, and a failed insert is ignored as well.
row_writer::Row InterfaceLog::row(InterfaceLogEntry entry) {
  return [entry = std::move(entry)](sqlite::Connection* conn) {
    if (conn) (void)insert_on(*conn, entry);
  };
}

void InterfaceLog::write_later(runtime::Runtime& runtime, const fs::path& root, InterfaceLogEntry entry) {
  writer(runtime, root)->push(row(std::move(entry)));
}

// The path is put together as in writer(), so both name the same file. With no writer running
// there is nothing to wait for, and none is started.
void InterfaceLog::flush_pending(const fs::path& root) {
  if (auto writer = row_writer::running(root / ".index" / kFile)) writer->flush();
}

Result<std::vector<InterfaceLogEntry>> InterfaceLog::recent(std::optional<std::uint64_t> limit) {
  // A limit of 1000 becomes 100, 0 stays 0 and yields no rows, and no limit at all means 50.
  const std::uint64_t effective = limit ? std::min<std::uint64_t>(*limit, kMaxRecent) : kDefaultRecent;
  // Sorted by id because ts counts whole seconds: several calls within one second would have no
  // defined order among themselves.
  auto stmt = conn_.prepare(
      "SELECT ts, source, identity, tool, input_summary, result_summary, duration_ms, status"
      " FROM interface_log ORDER BY id DESC LIMIT ?1");
  if (!stmt) return fail("准备 interface-log 查询失败：" + stmt.error().message);
  if (auto b = stmt->bind(1, effective); !b) return fail("读取 interface-log 失败：" + b.error().message);
  std::vector<InterfaceLogEntry> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail("解析 interface-log 失败：" + step.error().message);
    // An empty table ends here on the first step and gives an empty list, not an error.
    if (*step == sqlite::Step::done) break;
    rows.push_back(InterfaceLogEntry{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2),
                                     stmt->column_text(3), stmt->column_text(4), stmt->column_text(5),
                                     stmt->column_int64(6), stmt->column_text(7)});
  }
  return rows;
}

}  // namespace lorvix::interface_log

namespace lorvix::commands {

void register_interface_log_commands(Registry& registry) {
  registry.add("interface_log_recent", Mode::Sync, {"lib_path", "limit"},
               [](std::string lib_path, std::optional<std::uint64_t> limit)
                   -> Result<std::vector<interface_log::InterfaceLogEntry>> {
                 // Flushed before the read, so that rows this process has queued through
                 // write_later show up in the answer.
                 interface_log::InterfaceLog::flush_pending(lib_path);
                 auto log = TRY(interface_log::InterfaceLog::open(lib_path));
                 return log.recent(limit);
               });
}

}  // namespace lorvix::commands
