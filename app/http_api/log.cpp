/*
 * Logs the answered REST calls of a library in a SQLite file under its .index directory, and
 * passes each one on to the interface log and the telemetry sink. There are two ways in: an
 * HttpApiCallLog works directly on a connection of its own and reports errors, while
 * CallLogWriters hands its rows to per-file writers and reports none. Both open the file and
 * insert through the same helpers, so schema and columns agree. Rows given to a writer may not be
 * in the file yet when the call returns; flush_pending is there for a reader that needs them.
 */
#include "app/http_api/log.hpp"

#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/base/os/clock.hpp"
#include "app/base/os/io_error.hpp"
#include "app/base/row_writer.hpp"
#include "app/interface_log/interface_log.hpp"
#include "app/telemetry_events/event_sink.hpp"

namespace lorvix::http_api::log {

namespace fs = std::filesystem;

namespace {

// IF NOT EXISTS lets the same text run on a new file and on one that already has the table.
// AUTOINCREMENT keeps the id of a deleted row from being used again. ts is in seconds.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS http_api_call_log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " ts INTEGER NOT NULL,"
    " token_name TEXT NOT NULL,"
    " method TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " status INTEGER NOT NULL,"
    " duration_ms INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_http_api_call_log_ts ON http_api_call_log(ts);";

// The order of the columns must match the arguments of bind_all in insert_row. The id is left to
// SQLite.
constexpr std::string_view kInsert =
    "INSERT INTO http_api_call_log (ts, token_name, method, path, status, duration_ms)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// The first error wins: a failed prepare skips the bind and the run, a failed bind skips the run.
sqlite::SqlResult<void> insert_row(sqlite::Connection& conn, std::int64_t ts, std::string_view token_name,
                                   std::string_view method, std::string_view path, std::uint16_t status,
                                   std::int64_t duration_ms) {
  auto stmt = conn.prepare(kInsert);
  auto done = stmt ? stmt->bind_all(ts, token_name, method, path, static_cast<std::int64_t>(status), duration_ms)
                   : sqlite::SqlResult<void>(fail(stmt.error()));
  if (done) done = stmt->run();
  return done;
}

}  // namespace

ApiResult<HttpApiCallLog> HttpApiCallLog::open(const fs::path& root) {
  return HttpApiCallLog(TRY(open_connection(root)));
}

// Separate from open so that a writer can open a connection without an HttpApiCallLog around it.
// The directory comes first, because SQLite creates a missing database file but not its parent
// directory.
ApiResult<sqlite::Connection> HttpApiCallLog::open_connection(const fs::path& root) {
  const fs::path dir = root / ".index";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io("创建 .index 目录失败：" + os::IoError::from_code(ec).message));
  // No retry of our own: a busy file is left to the busy timeout.
  auto conn = interface_log::open_db(dir / kFileName, interface_log::kRollbackPragmas, kSchema,
                                     std::chrono::milliseconds(0));
  if (!conn) {
    const std::string_view step = conn.error().step;
    // Only a failure to open is reworded, to name the file; a later step keeps its own words in
    // front of the message.
    const std::string head = step == "打开连接失败" ? "打开 http-api-call-log.db 失败" : std::string(step);
    return fail(Error::io(head + "：" + conn.error().message));
  }
  return std::move(*conn);
}

ApiResult<> HttpApiCallLog::insert(std::string_view token_name, std::string_view method, std::string_view path,
                                    std::uint16_t status, std::int64_t duration_ms) {
  auto done = insert_row(conn_, os::now_secs(), token_name, method, path, status, duration_ms);
  if (!done) return fail(Error::io("插入 http-api-call-log 失败：" + done.error().message));
  return {};
}

// COUNT(*) gives one row even for an empty table, so the column is read without asking whether a
// row came. After a failed prepare, step carries that error and stmt is not used.
ApiResult<std::uint64_t> HttpApiCallLog::count() {
  auto stmt = conn_.prepare("SELECT COUNT(*) FROM http_api_call_log");
  auto step = stmt ? stmt->step() : sqlite::SqlResult<sqlite::Step>(fail(stmt.error()));
  if (!step) return fail(Error::io("查询 http-api-call-log 计数失败：" + step.error().message));
  return static_cast<std::uint64_t>(stmt->column_int64(0));
}

// The writers are looked up anew for each call made this way; a CallLogWriters that is kept
// remembers them between writes.
void HttpApiCallLog::spawn_write(runtime::Runtime& runtime, fs::path root, std::string token_name, std::string method,
                                 std::string path, std::uint16_t status, std::int64_t duration_ms) {
  CallLogWriters(runtime, std::move(root))
      .write(std::move(token_name), std::move(method), std::move(path), status, duration_ms);
}

CallLogWriters::CallLogWriters(runtime::Runtime& runtime, fs::path root) : runtime_(runtime), root_(std::move(root)) {}

void CallLogWriters::write(std::string token_name, std::string method, std::string path, std::uint16_t status,
                           std::int64_t duration_ms) {
  // Taken before the rows are handed over, so both logs carry the same time, that of the call and
  // not of a later commit.
  const std::int64_t ts = os::now_secs();
  std::shared_ptr<row_writer::Writer> call_log, interface;
  {
    // The lock covers only the choice of the writers. The local shared_ptr copies keep them alive
    // for the pushes below, even if another thread replaces the members meanwhile.
    std::lock_guard lock(mutex_);
    // A writer that is stopping is replaced by a new one. The opener holds its own copy of root,
    // since it may run after this object is gone, as with the temporary in spawn_write.
    if (!call_log_ || call_log_->stopping())
      call_log_ = row_writer::for_file(runtime_, root_ / ".index" / kFileName,
                                       [root = root_] { return as_text(HttpApiCallLog::open_connection(root)); });
    if (!interface_ || interface_->stopping()) interface_ = interface_log::InterfaceLog::writer(runtime_, root_);
    call_log = call_log_;
    interface = interface_;
  }
  const std::string code = std::to_string(status);
  // Must be built before the push below moves the strings away. A GET of /api/v1/libraries
  // answered with 200 gives "method=GET path=/api/v1/libraries" and "status=200".
  interface_log::InterfaceLogEntry entry{ts, "http_api", token_name, path, "method=" + method + " path=" + path,
                                         "status=" + code, duration_ms, code};
  // Without a sink the event would be dropped: not even built.
  std::optional<nlohmann::json> event;
  if (telemetry::interface_sink())
    event = nlohmann::json{{"method", method}, {"path", path}, {"status", status}, {"duration_ms", duration_ms}};
  // The job owns everything it uses, because it may run after this call has returned.
  call_log->push([ts, token_name = std::move(token_name), method = std::move(method), path = std::move(path), status,
                  duration_ms](sqlite::Connection* conn) {
    // Without a connection the row is dropped, and a failed insert is ignored: the caller is not
    // waiting for a result.
    if (conn) (void)insert_row(*conn, ts, token_name, method, path, status, duration_ms);
  });
  interface->push(interface_log::InterfaceLog::row(std::move(entry)));
  if (event) telemetry::record_interface_event_json("http.api_called", *event);
}

// Only a writer that is already running is flushed; none is started and no file is opened for it.
void HttpApiCallLog::flush_pending(const fs::path& root) {
  if (auto writer = row_writer::running(root / ".index" / kFileName)) writer->flush();
}

// Whole milliseconds, cut off and not rounded: 1.9 ms gives 1. A start that lies ahead of now
// gives 0 instead of a negative duration.
std::int64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return ms.count() < 0 ? 0 : ms.count();
}

}  // namespace lorvix::http_api::log
