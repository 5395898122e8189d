/*
 * Keeps import batches and their files in two SQLite tables and derives a batch's status from the
 * rows of its files. A store comes from one of two opens: the writable one makes the folder, the
 * settings and the tables, the read-only one expects them to be there. A file update then runs
 * clock, transaction, file row, recount and batch row in that order, and a failure on the way
 * leaves both tables as they were. SQLite errors travel up unchanged inside the private steps and
 * become a BatchError at the public methods. Statuses are stored as text, so the words in the SQL,
 * the writers and the parsers must agree.
 */
#include "app/import_model/batch.hpp"

#include <fmt/format.h>

#include "app/base/os/io_error.hpp"
#include "app/ocr_model/jobs.hpp"

namespace lorvix::import::batch {

namespace {

// Runs on each writable open, so it has to be repeatable: IF NOT EXISTS leaves present tables and
// their rows alone, which also means that a column added here does not reach a database that
// already has the table. SQLite keeps foreign_keys per connection, and without it ON DELETE
// CASCADE would leave the file rows behind.
constexpr std::string_view kSchema = R"(PRAGMA synchronous=FULL;
PRAGMA busy_timeout=5000;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS import_batches (
  batch_id TEXT PRIMARY KEY,
  source_type TEXT NOT NULL,
  total_files INTEGER NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  dismissed_at INTEGER
);
CREATE TABLE IF NOT EXISTS import_batch_files (
  batch_id TEXT NOT NULL REFERENCES import_batches(batch_id) ON DELETE CASCADE,
  file_index INTEGER NOT NULL,
  file_path TEXT NOT NULL,
  status TEXT NOT NULL,
  error_message TEXT,
  candidate_count INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (batch_id, file_index)
);)";

// The numbers follow the argument order of the bind_all call in update_in_transaction; change both
// together. created_at is left out, so it keeps the time of the insert.
constexpr std::string_view kUpdateFile =
    "UPDATE import_batch_files SET status = ?1, error_message = ?2, candidate_count = ?3, updated_at = ?4 "
    "WHERE batch_id = ?5 AND file_index = ?6";
// SUM over no rows is NULL in SQL, so COALESCE turns it into 0: a batch without files gives 0, 0,
// 0. The quoted words must stay equal to those of status_text for files.
constexpr std::string_view kCountFiles =
    "SELECT COUNT(*), COALESCE(SUM(CASE WHEN status IN ('pending', 'processing') THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) "
    "FROM import_batch_files WHERE batch_id = ?1";
constexpr std::string_view kUpdateBatch = "UPDATE import_batches SET status = ?1, updated_at = ?2 WHERE batch_id = ?3";
constexpr std::string_view kSelectFiles =
    "SELECT batch_id, file_index, file_path, status, error_message, candidate_count, created_at, updated_at "
    "FROM import_batch_files WHERE batch_id = ?1 ORDER BY file_index";

// Keeps 0 to 4294967295 as they are; -1 and 4294967296 both give 0 instead of wrapping round to
// another plausible count.
std::uint32_t u32_or_zero(std::int64_t v) { return v < 0 || v > UINT32_MAX ? 0 : static_cast<std::uint32_t>(v); }

}  // namespace

std::string_view status_text(ImportBatchStatus s) {
  switch (s) {
    case ImportBatchStatus::Completed: return "completed";
    case ImportBatchStatus::CompletedWithErrors: return "completed_with_errors";
    case ImportBatchStatus::Processing: break;
  }
  // Outside the switch, so a value that matches no enumerator also gets a valid text.
  return "processing";
}

std::string_view status_text(ImportBatchFileStatus s) {
  switch (s) {
    case ImportBatchFileStatus::Processing: return "processing";
    case ImportBatchFileStatus::Done: return "done";
    case ImportBatchFileStatus::Failed: return "failed";
    case ImportBatchFileStatus::Pending: break;
  }
  return "pending";
}

ImportBatchStatus parse_batch_status(std::string_view text) {
  if (text == "completed") return ImportBatchStatus::Completed;
  if (text == "completed_with_errors") return ImportBatchStatus::CompletedWithErrors;
  return ImportBatchStatus::Processing;
}

ImportBatchFileStatus parse_batch_file_status(std::string_view text) {
  if (text == "processing") return ImportBatchFileStatus::Processing;
  if (text == "done") return ImportBatchFileStatus::Done;
  if (text == "failed") return ImportBatchFileStatus::Failed;
  return ImportBatchFileStatus::Pending;
}

void to_json(nlohmann::ordered_json& j, const ImportBatch& b) {
  j = nlohmann::ordered_json::object();
  j["batchId"] = b.batch_id;
  j["sourceType"] = b.source_type;
  j["totalFiles"] = b.total_files;
  j["status"] = status_text(b.status);
  j["createdAt"] = b.created_at;
  j["updatedAt"] = b.updated_at;
  // Both arms are spelled as json values because the conditional operator needs one common type
  // for a number and a null.
  j["dismissedAt"] = b.dismissed_at ? nlohmann::ordered_json(*b.dismissed_at) : nlohmann::ordered_json(nullptr);
}

std::string BatchError::message() const {
  switch (kind) {
    case Kind::CreateDir: return "创建导入批次索引目录失败：" + detail;
    case Kind::Database: return "导入批次数据库操作失败：" + detail;
    // The clock's detail is already a whole message, so it goes out without a prefix.
    case Kind::Clock: break;
    case Kind::NoFile: return fmt::format("导入批次 {} 中没有序号为 {} 的文件，批次状态未改动", detail, file_index);
  }
  return detail;
}

AppError to_app_error(BatchError e) { return AppError::io(e.message()); }

BatchError db_error(const sqlite::Error& e) { return BatchError{BatchError::Kind::Database, e.message}; }

ImportBatch row_to_batch(const sqlite::Statement& row) {
  return ImportBatch{
      .batch_id = row.column_text(0),
      .source_type = row.column_text(1),
      .total_files = u32_or_zero(row.column_int64(2)),
      .status = parse_batch_status(row.column_text(3)),
      .created_at = row.column_int64(4),
      .updated_at = row.column_int64(5),
      .dismissed_at = row.column_optional_int64(6),
  };
}

BatchResult<ImportBatchStore> ImportBatchStore::open(const fs::path& root) {
  const fs::path dir = root / ".index";
  std::error_code ec;
  // An existing folder is no error here. It must come before the connection, since SQLite creates
  // a missing database file but not its parent folder.
  fs::create_directories(dir, ec);
  if (ec) return fail(BatchError{BatchError::Kind::CreateDir, os::IoError::from_code(ec).message});
  auto conn = sqlite::Connection::open((dir / kBatchDbFile).string());
  if (!conn) return fail(db_error(conn.error()));
  if (auto wal = conn->enable_wal(); !wal) return fail(db_error(wal.error()));
  if (auto schema = conn->exec(kSchema); !schema) return fail(db_error(schema.error()));
  return ImportBatchStore(std::move(*conn));
}

BatchResult<ImportBatchStore> ImportBatchStore::open_read_only(const fs::path& db_file) {
  auto conn = sqlite::Connection::open(db_file.string(), {.read_only = true});
  if (!conn) return fail(db_error(conn.error()));
  // A batch being written beside the read may hold the lock for a moment.
  if (auto wait = conn->exec("PRAGMA busy_timeout=5000;"); !wait) return fail(db_error(wait.error()));
  return ImportBatchStore(std::move(*conn));
}

BatchResult<std::vector<ImportBatchFile>> ImportBatchStore::files(std::string_view batch_id) {
  // The lambda lets TRY leave early with a plain SQLite error from any of the steps; the
  // conversion to BatchError then stands once, after the call.
  auto read = [&]() -> sqlite::SqlResult<std::vector<ImportBatchFile>> {
    auto stmt = TRY(conn_.prepare(kSelectFiles));
    TRY(stmt.bind(1, batch_id));
    std::vector<ImportBatchFile> out;
    while (TRY(stmt.step()) == sqlite::Step::row) {
      // NULL and an unusable number stay apart: NULL gives no count, while 4294967296 gives a
      // count of 0.
      const auto count = stmt.column_optional_int64(5);
      out.push_back(ImportBatchFile{
          .batch_id = stmt.column_text(0),
          .file_index = u32_or_zero(stmt.column_int64(1)),
          .file_path = stmt.column_text(2),
          .status = parse_batch_file_status(stmt.column_text(3)),
          .error_message = stmt.column_optional_text(4),
          .candidate_count = count ? std::optional(u32_or_zero(*count)) : std::nullopt,
          .created_at = stmt.column_int64(6),
          .updated_at = stmt.column_int64(7),
      });
    }
    return out;
  };
  auto rows = read();
  if (!rows) return fail(db_error(rows.error()));
  return std::move(*rows);
}

BatchResult<> ImportBatchStore::update_file_status(std::string_view batch_id, std::uint32_t file_index,
                                                   std::string_view status,
                                                   const std::optional<std::string>& error_message,
                                                   std::optional<std::uint32_t> candidate_count) {
  // Read before the transaction starts, so a failing clock touches no row, and read once, so the
  // file and its batch carry the same updated_at.
  auto now = ocr::jobs::current_epoch();
  if (!now) return fail(BatchError{BatchError::Kind::Clock, now.error().message()});
  auto done = update_in_transaction(batch_id, file_index, status, error_message, candidate_count, *now);
  if (!done) return fail(db_error(done.error()));
  if (!*done) return fail(BatchError{BatchError::Kind::NoFile, std::string(batch_id), file_index});
  return {};
}

sqlite::SqlResult<bool> ImportBatchStore::update_in_transaction(std::string_view batch_id, std::uint32_t file_index,
                                                            std::string_view status,
                                                            const std::optional<std::string>& error_message,
                                                            std::optional<std::uint32_t> candidate_count,
                                                            std::int64_t now) {
  // The write lock comes first, so the counts below see every other writer's
  // finished update and the batch status written agrees with the file rows.
  auto tx = TRY(conn_.transaction(/*immediate=*/true));
  {
    // The block ends the statement's scope before the rollback or commit further down.
    auto update = TRY(conn_.prepare(kUpdateFile));
    TRY(update.bind_all(status, error_message, candidate_count, now, batch_id, file_index));
    TRY(update.run());
  }
  // The primary key allows one match at most, so this is 0 or 1. SQLite counts matched rows, not
  // altered values: writing the same status again still gives 1.
  if (conn_.changes() != 1) {
    TRY(tx.rollback());
    return false;
  }
  std::int64_t files = 0;
  std::int64_t unfinished = 0;
  std::int64_t failed = 0;
  {
    auto count = TRY(conn_.prepare(kCountFiles));
    TRY(count.bind(1, batch_id));
    // An aggregate without GROUP BY yields one row even when nothing matches.
    if (TRY(count.step()) == sqlite::Step::row) {
      files = count.column_int64(0);
      unfinished = count.column_int64(1);
      failed = count.column_int64(2);
    }
  }
  // Unfinished files outrank failed ones. Of three files, one pending, one failed and one done
  // give Processing; once the pending one is done, unfinished is 0 and failed is 1, which gives
  // CompletedWithErrors. The rows are counted, and total_files plays no part.
  const ImportBatchStatus batch_status = unfinished > 0 || files == 0 ? ImportBatchStatus::Processing
                                         : failed > 0   ? ImportBatchStatus::CompletedWithErrors
                                                        : ImportBatchStatus::Completed;
  {
    auto update = TRY(conn_.prepare(kUpdateBatch));
    TRY(update.bind_all(status_text(batch_status), now, batch_id));
    TRY(update.run());
  }
  // Until this succeeds neither update lasts: a TRY that returns earlier leaves tx uncommitted.
  TRY(tx.commit());
  return true;
}

}  // namespace lorvix::import::batch
