// The import-batch database `.index/import-batches.sqlite3`: one row per
// batch of scanned files imported in one go and one per file, so that an
// interrupted batch can be shown, resumed or dismissed after a restart. The
// OCR batch import creates the rows and drives the statuses through this store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::batch {

namespace fs = std::filesystem;

inline constexpr std::string_view kBatchDbFile = "import-batches.sqlite3";

enum class ImportBatchStatus : std::uint8_t { Processing, Completed, CompletedWithErrors };
enum class ImportBatchFileStatus : std::uint8_t { Pending, Processing, Done, Failed };

std::string_view status_text(ImportBatchStatus s);      // "processing", "completed", "completed_with_errors"
std::string_view status_text(ImportBatchFileStatus s);  // "pending", "processing", "done", "failed"
// Any text but exactly "completed" or "completed_with_errors" reads as processing.
ImportBatchStatus parse_batch_status(std::string_view text);
// Any text but exactly "processing", "done" or "failed" reads as pending.
ImportBatchFileStatus parse_batch_file_status(std::string_view text);

struct ImportBatch {
  std::string batch_id;
  std::string source_type;
  std::uint32_t total_files = 0;
  ImportBatchStatus status = ImportBatchStatus::Processing;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> dismissed_at;

  bool operator==(const ImportBatch&) const = default;
};
// batchId, sourceType, totalFiles, status, createdAt, updatedAt, dismissedAt (null while not dismissed).
void to_json(nlohmann::ordered_json& j, const ImportBatch& b);

struct ImportBatchFile {
  std::string batch_id;
  std::uint32_t file_index = 0;
  std::string file_path;
  ImportBatchFileStatus status = ImportBatchFileStatus::Pending;
  std::optional<std::string> error_message;
  std::optional<std::uint32_t> candidate_count;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const ImportBatchFile&) const = default;
};

struct BatchError {
  enum class Kind : std::uint8_t {
    CreateDir,  // detail: the operating-system error
    Database,   // detail: the database error
    Clock,      // detail: the clock's whole message
    NoFile,     // detail: the batch id; with file_index, no file row of it
  };
  Kind kind = Kind::Database;
  std::string detail;
  std::uint32_t file_index = 0;  // NoFile only

  // "创建导入批次索引目录失败：…", "导入批次数据库操作失败：…", the clock's
  // text or "导入批次 … 中没有序号为 … 的文件，批次状态未改动".
  std::string message() const;
};

// E-CMD-IO with the message as detail.
AppError to_app_error(BatchError e);

template <class T = void>
using BatchResult = Result<T, BatchError>;

// The error of every database failure of the batches: "导入批次数据库操作失败：" + its text.
BatchError db_error(const sqlite::Error& e);

// A row of columns batch_id, source_type, total_files, status, created_at,
// updated_at, dismissed_at, in this order. Counts outside 32 bits read as 0.
ImportBatch row_to_batch(const sqlite::Statement& row);

// One connection to the database of one library; for one thread at a time.
// Every open applies the settings (WAL, synchronous FULL, busy timeout 5000
// ms, foreign keys) and creates the two tables when missing.
class ImportBatchStore {
 public:
  static BatchResult<ImportBatchStore> open(const fs::path& root);
  // The existing database file of a library, read-only: nothing is created
  // and no setting or table is applied.
  static BatchResult<ImportBatchStore> open_read_only(const fs::path& db_file);

  // The batch's files by file index; none for an unknown batch.
  BatchResult<std::vector<ImportBatchFile>> files(std::string_view batch_id);

  // Sets the file's status, error message (cleared when absent), candidate
  // count and time, then recomputes the batch status from all its files, in
  // one IMMEDIATE transaction: both rows change, or neither. An index that
  // matches no file row fails (NoFile) and changes nothing: a mistaken index
  // must not rewrite the status of the batch, which without file rows is
  // never completed.
  BatchResult<> update_file_status(std::string_view batch_id, std::uint32_t file_index, std::string_view status,
                                   const std::optional<std::string>& error_message,
                                   std::optional<std::uint32_t> candidate_count);

  // For the batch commands' own statements (insert, list, dismiss).
  sqlite::Connection& connection() { return conn_; }

 private:
  explicit ImportBatchStore(sqlite::Connection conn) : conn_(std::move(conn)) {}
  // False, rolled back, when no file row matched.
  sqlite::SqlResult<bool> update_in_transaction(std::string_view batch_id, std::uint32_t file_index,
                                            std::string_view status, const std::optional<std::string>& error_message,
                                            std::optional<std::uint32_t> candidate_count, std::int64_t now);

  sqlite::Connection conn_;
};

}  // namespace lorvix::import::batch
