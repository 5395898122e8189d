// The OCR clock and the OCR job store. The clock gives whole Unix seconds for
// every lease and time stamp of the OCR jobs and of the import batches; a
// clock that reads the epoch or earlier is unset or stopped: refused.
//
// The store is the per-library database `.index/ocr-jobs.sqlite3`: one job
// per source document, one row per page, the document, runner and page
// leases that let workers and processes share a job, and the job's budgets
// of AI windows and answer verifications. Leases and budgets move only by
// conditional updates whose changed-row count decides; every write of more
// than one row is one IMMEDIATE transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/base/error.hpp"
#include "app/base/process_lock.hpp"
#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::jobs {

struct ClockError {
  std::string reason;  // why the clock cannot be used

  // "E-CMD-OCR-CLOCK: 读取系统时间失败（<reason>）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试"
  std::string message() const;
};

// E-CMD-IO with the whole message: the code is not one the command layer knows.
AppError to_app_error(ClockError e);

// The application's clock in whole seconds since the epoch.
Result<std::int64_t, ClockError> current_epoch();
// The same for a given instant.
Result<std::int64_t, ClockError> epoch_of(std::chrono::system_clock::time_point now);

// ---- The job store ----

namespace fs = std::filesystem;

inline constexpr std::string_view kJobsDbFile = "ocr-jobs.sqlite3";
inline constexpr std::uint32_t kBatchSize = 10;
inline constexpr std::uint32_t kMaxAiWindowBudget = 400;
inline constexpr std::int64_t kPageLeaseSecs = 1800;
inline constexpr std::int64_t kRunnerLeaseSecs = 1800;
inline constexpr std::int64_t kDocumentLeaseSecs = 900;
inline constexpr std::int64_t kAnswerVerificationCap = 50;

enum class OcrJobStatus : std::uint8_t { Pending, Processing, Completed, CompletedWithErrors, Failed };
enum class OcrPageStatus : std::uint8_t { Pending, Processing, Completed, Failed };

std::string_view status_text(OcrJobStatus s);   // "pending", …, "completed_with_errors", "failed"
std::string_view status_text(OcrPageStatus s);  // "pending", "processing", "completed", "failed"

struct JobError {
  enum class Kind : std::uint8_t {
    CreateDir,  // the index folder cannot be made
    Database,   // SQLite, or a job row that should exist
    Clock,      // the clock's own message
    Budget,     // a new job's AI window budget outside 1–400
    Overflow,   // lease arithmetic past the signed 64-bit range
    Row,        // a stored value out of range or unknown
    LeaseLost,  // a claim's pages were taken or reclaimed meanwhile
    SeamKeys,   // seam keys that do not serialise or parse
  };
  Kind kind = Kind::Database;
  std::string text;  // the whole message
  int sqlite_code = 0;  // Database: SQLite's primary result code, when it gave one

  const std::string& message() const { return text; }
  // Another connection held the database past the busy timeout.
  bool locked() const;
};

// E-CMD-IO with the message as detail.
AppError to_app_error(JobError e);

template <class T = void>
using JobResult = Result<T, JobError>;

// "OCR job 数据库操作失败：" and the database's text.
JobError db_error(const sqlite::Error& e);

struct OcrJob {
  std::string job_id;
  std::string document_hash;
  std::string snapshot_ref;
  std::string provider_ident;
  std::uint32_t total_pages = 0;
  std::uint32_t batch_size = kBatchSize;
  std::uint32_t max_ai_windows = 40;
  std::uint32_t ai_windows_reserved = 0;
  std::uint32_t answer_verifications_reserved = 0;
  OcrJobStatus status = OcrJobStatus::Pending;
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t updated_at = 0;

  bool operator==(const OcrJob&) const = default;
};

struct OcrJobPage {
  std::string job_id;
  std::uint32_t page_index = 0;
  std::optional<std::string> page_hash;
  OcrPageStatus status = OcrPageStatus::Pending;
  std::optional<std::int64_t> lease_until;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_error_message;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const OcrJobPage&) const = default;
};

// Pages claimed under one lease token, in the order asked for.
struct OcrPageClaim {
  std::string job_id;
  std::vector<std::uint32_t> page_indices;
  std::string lease_token;

  bool operator==(const OcrPageClaim&) const = default;
};

struct NewOcrJob {
  std::string document_hash;
  std::string snapshot_ref;
  std::string provider_ident;
  std::uint32_t total_pages = 0;
};

// The process lock of one job: held, it proves that no other process runs
// the job; without a file lock (a file system that offers none) it is
// degraded and only the leases keep workers apart. Dropping it unlocks and
// closes the lock file, which stays on disk.
struct OcrJobProcessLock {
  std::string job_id;
  std::optional<process_lock::HeldLock> file_lock;

  bool degraded() const { return !file_lock.has_value(); }
};

// A job row's columns as stored, before the range checks.
struct JobRowValues {
  std::string job_id;
  std::string document_hash;
  std::string snapshot_ref;
  std::string provider_ident;
  std::int64_t total_pages = 0;
  std::int64_t batch_size = 0;
  std::int64_t max_ai_windows = 0;
  std::int64_t ai_windows_reserved = 0;
  std::int64_t answer_verifications_reserved = 0;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct PageRowValues {
  std::string job_id;
  std::int64_t page_index = 0;
  std::optional<std::string> page_hash;
  std::string status;
  std::optional<std::int64_t> lease_until;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_error_message;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// "未知 OCR 任务状态：<text>" for any text but the five.
JobResult<OcrJobStatus> job_status_from_db(std::string_view text);
JobResult<OcrPageStatus> page_status_from_db(std::string_view text);
// Counts outside 32 bits are refused, tested in column order, then the status.
JobResult<OcrJob> job_from_values(JobRowValues v);
// The page index, then the status, then the attempts.
JobResult<OcrJobPage> page_from_values(PageRowValues v);
// Rows of the columns kJobColumns / kPageColumns, in that order.
JobResult<OcrJob> job_from_row(const sqlite::Statement& row);
JobResult<OcrJobPage> page_from_row(const sqlite::Statement& row);

inline constexpr std::string_view kJobColumns =
    "job_id, document_hash, snapshot_ref, provider_ident, total_pages, batch_size, max_ai_windows, "
    "ai_windows_reserved, answer_verifications_reserved, status, created_at, updated_at";
inline constexpr std::string_view kPageColumns =
    "job_id, page_index, page_hash, status, lease_until, attempts, last_error_code, last_error_message, created_at, "
    "updated_at";

// The unfinished job of a document (pending, processing, completed with
// errors or failed), none when there is none.
JobResult<std::optional<OcrJob>> find_unfinished_job(sqlite::Connection& conn, std::string_view document_hash);
// Completed when every page is (and there is one), completed with errors
// when none is left to do and one failed, else processing. A job without
// page rows counts as none done and none left: processing. Runs inside the
// caller's transaction.
JobResult<> recompute_job_status_on(sqlite::Connection& conn, std::string_view job_id, std::int64_t now);
// Adds the column unless the table has one of that name. Table, column and
// definition are the store's own constants, never outside input.
JobResult<> ensure_column(sqlite::Connection& conn, std::string_view table, std::string_view column,
                          std::string_view definition);

// Where a store reads the time and draws job ids and lease tokens from, and
// how long a write may keep waiting for a database that other processes
// hold; tests replace them.
struct StoreSources {
  std::function<Result<std::int64_t, ClockError>()> now = current_epoch;
  std::function<std::string()> token;  // empty: ulid::issue(false)
  // Beyond the busy timeout of each attempt: on a busy machine a process
  // holding the write lock may not run for seconds, and a group must not
  // fail for that.
  std::chrono::milliseconds lock_retry_budget{30'000};
  std::function<void()> on_locked;  // before each pause of a locked write
};

// One connection; for one thread at a time. Workers and processes sharing a
// job each open their own store on the same file. Every write that finds the
// database still locked when its busy timeout runs out is tried again, after
// growing pauses, until the retry budget is spent; each is one transaction
// or one statement, so a locked attempt wrote nothing. Reads do not wait:
// under WAL a writer never blocks them.
class OcrJobStore {
 public:
  // Creates `.index`, opens or creates the file, applies WAL, synchronous
  // FULL, busy timeout and foreign keys, creates the schema and adds the
  // columns an older file lacks.
  static JobResult<OcrJobStore> open(const fs::path& root, StoreSources sources = {});

  // The document's unfinished job unchanged, else a new pending job with
  // all pages pending. The budget (1–400) is checked for a new job only.
  JobResult<OcrJob> create_or_resume_with_budget(const NewOcrJob& job, std::uint32_t max_ai_windows);
  JobResult<std::optional<OcrJob>> load_job(std::string_view job_id);
  // The job's pages not completed, by page index.
  JobResult<std::vector<OcrJobPage>> unresolved_pages(std::string_view job_id);
  // Every failed page of every job, by job id and page index.
  JobResult<std::vector<OcrJobPage>> failed_pages();

  // All listed pages under one new lease token, or none at all: a page is
  // claimable when pending or failed, or processing under a lease that has
  // expired (a page without lease expiry never is).
  JobResult<std::optional<OcrPageClaim>> claim_pages(std::string_view job_id, std::span<const std::uint32_t> pages,
                                                     std::int64_t now);
  // Writes the outcome of every page of the claim, or of none when any of
  // them no longer carries the claim's token (LeaseLost). With a seam-key
  // map each page stores its keys (an empty list when the map has none for
  // it); without one the column is cleared.
  using SeamKeys = std::map<std::uint32_t, std::vector<std::string>>;
  JobResult<> update_claimed_pages(const OcrPageClaim& claim, std::int64_t now, OcrPageStatus status,
                                   const std::optional<std::string>& error_code,
                                   const std::optional<std::string>& error_message, const SeamKeys* seam_keys);
  // A failed page back to pending (attempts kept); the status is recomputed
  // whether or not the page was failed.
  JobResult<> retry_page(std::string_view job_id, std::uint32_t page_index, std::int64_t now);
  // Sets the listed pages whatever their status and lease.
  JobResult<> set_pages_status(std::string_view job_id, std::span<const std::uint32_t> pages, OcrPageStatus status,
                               const std::optional<std::string>& error_code,
                               const std::optional<std::string>& error_message, std::int64_t now);
  // The same for every page of the job not completed, in one statement.
  JobResult<> set_unresolved_pages_status(std::string_view job_id, OcrPageStatus status,
                                          const std::optional<std::string>& error_code,
                                          const std::optional<std::string>& error_message, std::int64_t now);

  // A token when the document lease was free or expired; none when held.
  JobResult<std::optional<std::string>> claim_document_ocr(std::string_view job_id, std::int64_t now);
  JobResult<> release_document_ocr(std::string_view job_id, std::string_view token);
  JobResult<std::optional<std::string>> claim_paged_runner(std::string_view job_id, std::int64_t now);
  // False when the token no longer holds the lease or it has expired.
  JobResult<bool> renew_paged_runner(std::string_view job_id, std::string_view token, std::int64_t now);
  JobResult<> release_paged_runner(std::string_view job_id, std::string_view token);
  // With the job's file lock held, every recorded lease is a dead worker's:
  // cleared, and processing pages go back to pending. Degraded: false.
  JobResult<bool> reclaim_orphaned_leases(const OcrJobProcessLock& lock, std::int64_t now);

  // False (nothing written) when the windows do not fit the budget.
  JobResult<bool> reserve_ai_windows(std::string_view job_id, std::uint32_t windows, std::int64_t now);
  // Adds windows used beyond the reservation, capped at the budget; false
  // when they did not fit.
  JobResult<bool> record_extra_ai_windows(std::string_view job_id, std::uint32_t extra);
  // Grants up to `wanted` of the job's 50 answer verifications.
  JobResult<std::uint32_t> reserve_answer_verifications(std::string_view job_id, std::uint32_t wanted);

  // The seam keys stored with a completed page; empty otherwise.
  JobResult<std::vector<std::string>> completed_page_seam_keys(std::string_view job_id, std::uint32_t page_index);

  sqlite::Connection& connection() { return conn_; }

 private:
  OcrJobStore(sqlite::Connection conn, StoreSources sources) : conn_(std::move(conn)), sources_(std::move(sources)) {}
  std::string issue_token() const;
  // A fresh token written by `sql` (token, until, now, job id) when it
  // changes exactly the one row.
  JobResult<std::optional<std::string>> take_lease(std::string_view sql, std::string_view job_id, std::int64_t now,
                                                   std::int64_t secs, std::string_view overflow);
  JobResult<std::int64_t> now() const;
  // Runs `attempt` until it does not fail for a locked database, or the
  // retry budget is spent (its last failure is returned).
  template <class Attempt>
  std::invoke_result_t<Attempt&> retry_locked(Attempt attempt);

  sqlite::Connection conn_;
  StoreSources sources_;
};

}  // namespace lorvix::ocr::jobs
