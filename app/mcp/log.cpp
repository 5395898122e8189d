#include "app/mcp/log.hpp"

#include "app/base/os/clock.hpp"
#include "app/base/row_writer.hpp"
#include "app/interface_log/interface_log.hpp"

namespace lorvix::mcp::log {

namespace {
constexpr std::string_view kFile = "mcp-call-log.db";
// The handle path and the writer use separate connections to one file: the busy timeout makes one
// wait up to 5000 ms for the other's lock instead of failing at once, and WAL lets reads go on
// during a write.
constexpr std::string_view kPragmas = "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS mcp_calls ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " ts INTEGER NOT NULL,"
    " tool_name TEXT NOT NULL,"
    " status TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_mcp_calls_ts ON mcp_calls(ts);";
}  // namespace

SharedCallLog new_shared_call_log() { return std::make_shared<CallLogSlot>(); }

Result<McpCallLog, CodedError> McpCallLog::open(const std::filesystem::path& root) {
  return McpCallLog(TRY(as_plain(interface_log::open_library_db(root, kFile, kPragmas, kSchema))));
}

namespace {

sqlite::SqlResult<void> insert_row(sqlite::Connection& conn, std::int64_t ts, std::string_view tool_name,
                                   std::string_view status) {
  auto stmt = conn.prepare("INSERT INTO mcp_calls (ts, tool_name, status) VALUES (?1, ?2, ?3)");
  auto done = stmt ? stmt->bind_all(ts, tool_name, status) : sqlite::SqlResult<void>(fail(stmt.error()));
  if (done) done = stmt->run();
  return done;
}

std::filesystem::path file_of(const std::filesystem::path& root) { return root / ".index" / kFile; }

}  // namespace

Result<void, CodedError> McpCallLog::insert(std::string_view tool_name, std::string_view status) {
  if (auto done = insert_row(conn_, os::now_secs(), tool_name, status); !done)
    return fail(CodedError::plain(std::move(done).error().message));
  return {};
}

void McpCallLog::write_later(runtime::Runtime& runtime, const std::filesystem::path& root, std::string tool_name,
                             std::string status, std::function<void()> then) {
  auto writer = row_writer::for_file(runtime, file_of(root), [root]() -> Result<sqlite::Connection> {
    return interface_log::open_library_db(root, kFile, kPragmas, kSchema);
  });
  // The time is taken when the row is queued, not when it is written: a row pushed at second 100
  // and inserted at 103 keeps 100. The strings move into the job, which outlives this call.
  writer->push([ts = os::now_secs(), tool_name = std::move(tool_name), status = std::move(status),
                then = std::move(then)](sqlite::Connection* conn) {
    if (!conn) return;  // the log cannot be opened: nothing follows from this call
    (void)insert_row(*conn, ts, tool_name, status);
    if (then) then();
  });
}

void McpCallLog::flush_pending(const std::filesystem::path& root) {
  // With no writer running for the file there is nothing to wait for, and none is started.
  if (auto writer = row_writer::running(file_of(root))) writer->flush();
}

Result<std::uint64_t, CodedError> McpCallLog::count() {
  auto stmt = conn_.prepare("SELECT COUNT(*) FROM mcp_calls");
  // COUNT(*) yields one row even for an empty table, so a step without error has a value to read.
  auto step = stmt ? stmt->step() : sqlite::SqlResult<sqlite::Step>(fail(stmt.error()));
  if (!step) return fail(CodedError::plain("查询 mcp-call-log 计数失败：" + step.error().message));
  return static_cast<std::uint64_t>(stmt->column_int64(0));
}

InsertOutcome McpCallLog::open_and_insert_shared(const SharedCallLog& handle, const std::filesystem::path& root,
                                                 std::string_view tool_name, std::string_view status) {
  // A holder that failed inside left at worst an open connection: safe to reuse.
  auto slot = handle->log.lock_or_recover();
  bool opened = false;
  if (!slot->has_value()) {
    auto log = open(root);
    if (!log) return InsertOutcome::not_opened;
    slot->emplace(std::move(*log));
    opened = true;
  }
  (void)(*slot)->insert(tool_name, status);
  return opened ? InsertOutcome::opened_and_written : InsertOutcome::written;
}

}  // namespace lorvix::mcp::log
