/*
 * Keeps OCR jobs and their pages in an SQLite file under the .index folder, so that interrupted
 * work can be picked up again by this or another process. A job is found or created by document
 * hash. Workers then claim pages, or the whole job, under an expiring lease whose token is checked
 * when claimed results are written and when a lease is renewed or released. Page changes and the
 * recount of the job's status share one transaction. Write operations run inside retry_locked,
 * which repeats the whole attempt while SQLite reports a lock.
 */
#include "app/ocr_model/jobs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/clock.hpp"
#include "app/base/os/io_error.hpp"
#include "core/base/json_strict.hpp"
#include "core/ulid.hpp"

namespace lorvix::ocr::jobs {

std::string ClockError::message() const {
  return fmt::format("E-CMD-OCR-CLOCK: 读取系统时间失败（{}）；系统时钟停在 1970-01-01 或更早，请校正系统时间后重试",
                     reason);
}

AppError to_app_error(ClockError e) { return AppError::io(e.message()); }

// Gives whole seconds, at least 1 on success. Times are stored and compared as such seconds in the
// lease conditions, so a clock at or before the epoch is an error and not a value.
Result<std::int64_t, ClockError> epoch_of(std::chrono::system_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const auto since = now.time_since_epoch();
  // Tested before the cast to seconds, which rounds toward zero: 0.4 s before the epoch would
  // become 0 and be reported as the epoch itself.
  if (since < std::chrono::system_clock::duration::zero()) {
    // A clock 1.5 s early gives 1500000000 ns, printed as "1.500000000"; the padding to nine
    // digits keeps 0.05 s from reading as 0.5.
    const auto behind = duration_cast<nanoseconds>(-since).count();
    return fail(ClockError{fmt::format("时钟早于 Unix 纪元 {}.{:09} 秒", behind / 1'000'000'000, behind % 1'000'000'000)});
  }
  // std::chrono::seconds holds at least 35 bits signed; here it is 64, so the
  // count never passes INT64_MAX.
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Also met by a clock less than one second past the epoch, since the fraction is cut off.
  if (secs == 0) return fail(ClockError{"时钟为 Unix 纪元起点"});
  return secs;
}

Result<std::int64_t, ClockError> current_epoch() { return epoch_of(os::wall_now()); }

// ---- The job store ----

namespace {

// Run on each open. Foreign keys and the busy timeout are settings of the connection, not of the
// file, so they must be set again every time. The partial unique index allows one unfinished job
// per document hash, while completed jobs of the same document may pile up. ocr_usage_log has no
// foreign key, so its rows outlive a deleted job.
constexpr std::string_view kSchema = R"(PRAGMA synchronous=FULL;
PRAGMA busy_timeout=5000;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ocr_jobs (
  job_id TEXT PRIMARY KEY,
  document_hash TEXT NOT NULL,
  snapshot_ref TEXT NOT NULL,
  provider_ident TEXT NOT NULL,
  total_pages INTEGER NOT NULL,
  batch_size INTEGER NOT NULL,
  max_ai_windows INTEGER NOT NULL DEFAULT 40,
  ai_windows_reserved INTEGER NOT NULL DEFAULT 0,
  answer_verifications_reserved INTEGER NOT NULL DEFAULT 0,
  ocr_lease_token TEXT,
  ocr_lease_until INTEGER,
  runner_lease_token TEXT,
  runner_lease_until INTEGER,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS i_ocr_jobs_unfinished_hash ON ocr_jobs(document_hash)
  WHERE status IN ('pending', 'processing', 'completed_with_errors', 'failed');
CREATE TABLE IF NOT EXISTS ocr_pages (
  job_id TEXT NOT NULL REFERENCES ocr_jobs(job_id) ON DELETE CASCADE,
  page_index INTEGER NOT NULL,
  page_hash TEXT,
  status TEXT NOT NULL,
  lease_until INTEGER,
  lease_token TEXT,
  seam_keys_json TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error_code TEXT,
  last_error_message TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (job_id, page_index)
);
CREATE TABLE IF NOT EXISTS ocr_usage_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  page_index INTEGER NOT NULL,
  provider_ident TEXT NOT NULL,
  execution TEXT NOT NULL,
  units REAL NOT NULL,
  cost_cny REAL NOT NULL,
  succeeded INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);)";

// The definition is pasted behind ADD COLUMN and so repeats the column name. A NOT NULL column
// needs a default there, because SQLite has to give existing rows a value.
struct ColumnAddition {
  std::string_view table, column, definition;
};
// Columns that files of earlier versions lack, in the order they are added.
constexpr ColumnAddition kAdditions[] = {
    {"ocr_jobs", "max_ai_windows", "max_ai_windows INTEGER NOT NULL DEFAULT 40"},
    {"ocr_jobs", "ai_windows_reserved", "ai_windows_reserved INTEGER NOT NULL DEFAULT 0"},
    {"ocr_jobs", "answer_verifications_reserved", "answer_verifications_reserved INTEGER NOT NULL DEFAULT 0"},
    {"ocr_jobs", "ocr_lease_token", "ocr_lease_token TEXT"},
    {"ocr_jobs", "ocr_lease_until", "ocr_lease_until INTEGER"},
    {"ocr_jobs", "runner_lease_token", "runner_lease_token TEXT"},
    {"ocr_jobs", "runner_lease_until", "runner_lease_until INTEGER"},
    {"ocr_pages", "lease_token", "lease_token TEXT"},
    {"ocr_pages", "seam_keys_json", "seam_keys_json TEXT"},
};

// Must list the same statuses as the unique index in the schema. If one were missing here,
// find_unfinished_job would overlook a job that the index still counts, and the insert of a new
// one would fail.
constexpr std::string_view kUnfinished = "('pending', 'processing', 'completed_with_errors', 'failed')";

// Turns an SQLite result into a job result, so that TRY can pass it on from the store's methods.
// The SQLite code is kept, as retry_locked decides by it.
template <class T>
JobResult<T> db(sqlite::SqlResult<T> r) {
  if (!r) return fail(db_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

JobError error_of(JobError::Kind kind, std::string text) { return JobError{kind, std::move(text)}; }
JobError row_error(std::string text) { return error_of(JobError::Kind::Row, std::move(text)); }

// SQLite integers have 64 bits and a sign. A bare cast would turn a stored -1 into 4294967295, so
// values out of range become a Row error with the given text.
JobResult<std::uint32_t> u32_or(std::int64_t v, std::string_view text) {
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return fail(row_error(std::string(text)));
  return static_cast<std::uint32_t>(v);
}

// Adds with an overflow check: now = INT64_MAX - 10 with secs = 60 fails, where a wrapped sum
// would be a lease that had long expired.
JobResult<std::int64_t> lease_end(std::int64_t now, std::int64_t secs, std::string_view overflow) {
  std::int64_t until = 0;
  if (__builtin_add_overflow(now, secs, &until)) return fail(error_of(JobError::Kind::Overflow, std::string(overflow)));
  return until;
}

// The column list must keep the order that job_from_row reads by position; the same holds for
// select_pages and page_from_row.
std::string select_jobs(std::string_view where) { return fmt::format("SELECT {} FROM ocr_jobs {}", kJobColumns, where); }
std::string select_pages(std::string_view where) {
  return fmt::format("SELECT {} FROM ocr_pages {}", kPageColumns, where);
}

// One unreadable row fails the whole list, so a caller does not mistake a partial list for a
// complete one.
JobResult<std::vector<OcrJobPage>> read_pages(sqlite::Statement& stmt) {
  std::vector<OcrJobPage> out;
  while (TRY(db(stmt.step())) == sqlite::Step::row) out.push_back(TRY(page_from_row(stmt)));
  return out;
}

// An empty optional means that no row matched, which is not an error. Rows after the first are not
// read.
JobResult<std::optional<OcrJob>> read_one_job(sqlite::Statement& stmt) {
  if (TRY(db(stmt.step())) != sqlite::Step::row) return std::optional<OcrJob>{};
  return std::optional<OcrJob>(TRY(job_from_row(stmt)));
}

// One conditional update; the changed-row count it reports.
template <class... Args>
JobResult<std::int64_t> update(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = TRY(db(conn.prepare(sql)));
  TRY(db(stmt.bind_all(args...)));
  TRY(db(stmt.run()));
  // Must be read before the connection runs another write. It counts the rows matched by the WHERE
  // clause, even if the new values equal the old, and callers use it to learn whether their
  // condition held.
  return conn.changes();
}

}  // namespace

// These texts are stored in the database and also spelled out in the SQL conditions and the unique
// index. Changing one here alone would leave existing rows unreadable and those conditions
// unmatched.
std::string_view status_text(OcrJobStatus s) {
  switch (s) {
    case OcrJobStatus::Pending: return "pending";
    case OcrJobStatus::Processing: return "processing";
    case OcrJobStatus::Completed: return "completed";
    case OcrJobStatus::CompletedWithErrors: return "completed_with_errors";
    case OcrJobStatus::Failed: return "failed";
  }
  return "failed";
}

std::string_view status_text(OcrPageStatus s) {
  switch (s) {
    case OcrPageStatus::Pending: return "pending";
    case OcrPageStatus::Processing: return "processing";
    case OcrPageStatus::Completed: return "completed";
    case OcrPageStatus::Failed: return "failed";
  }
  return "failed";
}

// Only the text survives; the kind and the SQLite code are dropped, so decisions based on them
// must be made before this conversion.
AppError to_app_error(JobError e) { return AppError::io(std::move(e.text)); }

JobError db_error(const sqlite::Error& e) {
  JobError out = error_of(JobError::Kind::Database, fmt::format("OCR job 数据库操作失败：{}", e.message));
  out.sqlite_code = e.code;
  return out;
}

// Only these two codes are worth another attempt. The "job does not exist" errors below are
// Database errors too, but carry code 0 and are returned at once.
bool JobError::locked() const {
  return kind == Kind::Database && (sqlite_code == SQLITE_BUSY || sqlite_code == SQLITE_LOCKED);
}

// Searches with status_text itself, so both directions agree. A new status must be added to this
// list as well, or its rows are refused as unknown.
JobResult<OcrJobStatus> job_status_from_db(std::string_view text) {
  for (auto s : {OcrJobStatus::Pending, OcrJobStatus::Processing, OcrJobStatus::Completed,
                 OcrJobStatus::CompletedWithErrors, OcrJobStatus::Failed})
    if (status_text(s) == text) return s;
  return fail(row_error(fmt::format("未知 OCR 任务状态：{}", text)));
}

JobResult<OcrPageStatus> page_status_from_db(std::string_view text) {
  for (auto s : {OcrPageStatus::Pending, OcrPageStatus::Processing, OcrPageStatus::Completed, OcrPageStatus::Failed})
    if (status_text(s) == text) return s;
  return fail(row_error(fmt::format("未知 OCR 页面状态：{}", text)));
}

// Numbers and status are checked before any text is moved, and a row with several bad values
// reports the first in this order.
JobResult<OcrJob> job_from_values(JobRowValues v) {
  OcrJob job;
  job.total_pages = TRY(u32_or(v.total_pages, "OCR 任务页数无效"));
  job.batch_size = TRY(u32_or(v.batch_size, "OCR 任务批大小无效"));
  job.max_ai_windows = TRY(u32_or(v.max_ai_windows, "OCR 任务 AI 窗口预算无效"));
  job.ai_windows_reserved = TRY(u32_or(v.ai_windows_reserved, "OCR 任务已预留 AI 窗口数无效"));
  job.answer_verifications_reserved = TRY(u32_or(v.answer_verifications_reserved, "OCR 任务已预留答案核验数无效"));
  job.status = TRY(job_status_from_db(v.status));
  job.job_id = std::move(v.job_id);
  job.document_hash = std::move(v.document_hash);
  job.snapshot_ref = std::move(v.snapshot_ref);
  job.provider_ident = std::move(v.provider_ident);
  job.created_at = v.created_at;
  job.updated_at = v.updated_at;
  return job;
}

// The lease token is not filled in: a holder knows it from its OcrPageClaim, and a listing of
// pages does not give it away. A missing lease_until stays empty rather than becoming 0.
JobResult<OcrJobPage> page_from_values(PageRowValues v) {
  OcrJobPage page;
  page.page_index = TRY(u32_or(v.page_index, "OCR 页面索引无效"));
  page.status = TRY(page_status_from_db(v.status));
  page.attempts = TRY(u32_or(v.attempts, "OCR 页面尝试次数无效"));
  page.job_id = std::move(v.job_id);
  page.page_hash = std::move(v.page_hash);
  page.lease_until = v.lease_until;
  page.last_error_code = std::move(v.last_error_code);
  page.last_error_message = std::move(v.last_error_message);
  page.created_at = v.created_at;
  page.updated_at = v.updated_at;
  return page;
}

// Positions follow kJobColumns. Several neighbours are integers, so a swapped pair would still be
// read without an error and end up in the wrong field.
JobResult<OcrJob> job_from_row(const sqlite::Statement& row) {
  return job_from_values(JobRowValues{
      .job_id = row.column_text(0),
      .document_hash = row.column_text(1),
      .snapshot_ref = row.column_text(2),
      .provider_ident = row.column_text(3),
      .total_pages = row.column_int64(4),
      .batch_size = row.column_int64(5),
      .max_ai_windows = row.column_int64(6),
      .ai_windows_reserved = row.column_int64(7),
      .answer_verifications_reserved = row.column_int64(8),
      .status = row.column_text(9),
      .created_at = row.column_int64(10),
      .updated_at = row.column_int64(11),
  });
}

// Hash, lease end and error fields may be NULL and are read as optionals, which keeps "not set"
// apart from an empty text or 0.
JobResult<OcrJobPage> page_from_row(const sqlite::Statement& row) {
  return page_from_values(PageRowValues{
      .job_id = row.column_text(0),
      .page_index = row.column_int64(1),
      .page_hash = row.column_optional_text(2),
      .status = row.column_text(3),
      .lease_until = row.column_optional_int64(4),
      .attempts = row.column_int64(5),
      .last_error_code = row.column_optional_text(6),
      .last_error_message = row.column_optional_text(7),
      .created_at = row.column_int64(8),
      .updated_at = row.column_int64(9),
  });
}

// The unique index guarantees at most one match, so reading the first row is enough. The status
// list is constant text and is pasted in; the hash is bound.
JobResult<std::optional<OcrJob>> find_unfinished_job(sqlite::Connection& conn, std::string_view document_hash) {
  auto stmt = TRY(db(conn.prepare(select_jobs(fmt::format("WHERE document_hash = ?1 AND status IN {}", kUnfinished)))));
  TRY(db(stmt.bind(1, document_hash)));
  return read_one_job(stmt);
}

// Derives the job's status from its pages alone. Callers run it in the transaction that changed
// the pages, so that no other connection sees the two disagree. It does not produce Pending or
// Failed, and an unknown job id changes nothing without failing.
JobResult<> recompute_job_status_on(sqlite::Connection& conn, std::string_view job_id, std::int64_t now) {
  std::int64_t rows = 0, completed = 0, failed = 0, open = 0;
  {
    // COALESCE: a job without page rows sums to 0 rather than NULL.
    auto stmt = TRY(db(conn.prepare(
        "SELECT COUNT(*), COALESCE(SUM(status = 'completed'), 0), COALESCE(SUM(status = 'failed'), 0), "
        "COALESCE(SUM(status IN ('pending', 'processing')), 0) FROM ocr_pages WHERE job_id = ?1")));
    TRY(db(stmt.bind(1, job_id)));
    if (TRY(db(stmt.step())) == sqlite::Step::row) {
      rows = stmt.column_int64(0);
      completed = stmt.column_int64(1);
      failed = stmt.column_int64(2);
      open = stmt.column_int64(3);
    }
  }
  // With three pages, 3 completed give Completed; 2 completed and 1 failed give
  // CompletedWithErrors, as do 3 failed; 2 completed and 1 pending give Processing. A job without
  // page rows also stays Processing, because the first test needs at least one row.
  const OcrJobStatus status = rows >= 1 && completed == rows ? OcrJobStatus::Completed
                              : open == 0 && failed >= 1     ? OcrJobStatus::CompletedWithErrors
                                                             : OcrJobStatus::Processing;
  TRY(update(conn, "UPDATE ocr_jobs SET status = ?1, updated_at = ?2 WHERE job_id = ?3", status_text(status), now,
             job_id));
  return {};
}

// SQLite has no ADD COLUMN IF NOT EXISTS, so the column is looked up first. Names cannot be bound
// in ALTER TABLE; table and definition go into the SQL as text and must be constants of the
// program.
JobResult<> ensure_column(sqlite::Connection& conn, std::string_view table, std::string_view column,
                          std::string_view definition) {
  {
    auto stmt = TRY(db(conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2")));
    TRY(db(stmt.bind_all(table, column)));
    if (TRY(db(stmt.step())) == sqlite::Step::row) return {};
  }
  return db(conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", table, definition)));
}

// ---- OcrJobStore ----

JobResult<OcrJobStore> OcrJobStore::open(const fs::path& root, StoreSources sources) {
  const fs::path dir = root / ".index";
  // With the error code form, an existing folder is a success and a real failure comes back as a
  // CreateDir error instead of an exception.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(error_of(JobError::Kind::CreateDir,
                         fmt::format("创建 OCR 索引目录失败：{}", os::IoError::from_code(ec).message)));
  auto conn = TRY(db(sqlite::Connection::open((dir / kJobsDbFile).string())));
  TRY(db(conn.enable_wal()));
  TRY(db(conn.exec(kSchema)));
  // Comes after the schema, since ALTER TABLE needs the tables. CREATE TABLE IF NOT EXISTS leaves
  // the columns of an existing table as they are; in a new file all of these columns are present
  // already and nothing is added.
  for (const auto& a : kAdditions) TRY(ensure_column(conn, a.table, a.column, a.definition));
  return OcrJobStore(std::move(conn), std::move(sources));
}

// Supplies job ids as well as lease tokens, so a source that is passed in must not repeat itself.
std::string OcrJobStore::issue_token() const { return sources_.token ? sources_.token() : ulid::issue(false); }

JobResult<std::int64_t> OcrJobStore::now() const {
  auto now = sources_.now();
  if (!now) return fail(error_of(JobError::Kind::Clock, now.error().message()));
  return *now;
}

// Repeats an attempt from its beginning while it fails with a lock error; any other result is
// returned at once. The attempt must therefore do all its database work inside, including opening
// its transaction. It runs at least once, even with a budget of zero, and on_locked is called
// before each wait.
template <class Attempt>
std::invoke_result_t<Attempt&> OcrJobStore::retry_locked(Attempt attempt) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the deadline unaffected by changes of the system time. It is checked
  // only between attempts, and one attempt may itself wait for SQLite's busy timeout, so the total
  // can exceed the budget.
  const Clock::time_point give_up = Clock::now() + sources_.lock_retry_budget;
  // Pauses from 10 ms doubling to 1 s, each drawn between half and all of
  // it, so that processes that met at the lock do not meet there again.
  std::chrono::milliseconds pause{10};
  thread_local std::minstd_rand jitter{std::random_device{}()};
  for (;;) {
    auto result = attempt();
    if (result || !result.error().locked()) return result;
    const auto left = give_up - Clock::now();
    if (left <= Clock::duration::zero()) return result;
    if (sources_.on_locked) sources_.on_locked();
    // A pause of 10 gives 5 plus 0 to 5, so 5 to 10 ms. The last sleep is cut to the time left,
    // which allows one more attempt at the deadline.
    const auto drawn = std::chrono::milliseconds(
        pause.count() / 2 + static_cast<std::int64_t>(jitter() % static_cast<unsigned>(pause.count() / 2 + 1)));
    std::this_thread::sleep_for(std::min<Clock::duration>(drawn, left));
    // Runs 10, 20, 40 and so on up to 640; the next doubling, 1280, is capped at 1000.
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

// An unfinished job of the same document is returned as stored. The snapshot, provider, page count
// and budget passed in are then ignored.
JobResult<OcrJob> OcrJobStore::create_or_resume_with_budget(const NewOcrJob& job, std::uint32_t max_ai_windows) {
  return retry_locked([&]() -> JobResult<OcrJob> {
    // The write lock first: two processes importing one document meet here,
    // and the second finds the first one's job.
    auto tx = TRY(db(conn_.transaction(/*immediate=*/true)));
    if (auto existing = TRY(find_unfinished_job(conn_, job.document_hash))) {
      // Nothing was written; the commit ends the transaction and gives the write lock back.
      TRY(db(tx.commit()));
      return std::move(*existing);
    }
    // Checked only once a new job is needed, so a resume succeeds even with a budget outside the
    // range.
    if (max_ai_windows < 1 || max_ai_windows > kMaxAiWindowBudget)
      return fail(error_of(JobError::Kind::Budget,
                           fmt::format("AI 窗口预算必须在 1–{} 之间，收到 {}", kMaxAiWindowBudget, max_ai_windows)));
    const std::int64_t now = TRY(this->now());
    // This object is returned without being read back, so its values must match the row inserted
    // below, including the zeros and 'pending' written there as literals.
    OcrJob created{
        .job_id = issue_token(),
        .document_hash = job.document_hash,
        .snapshot_ref = job.snapshot_ref,
        .provider_ident = job.provider_ident,
        .total_pages = job.total_pages,
        .batch_size = kBatchSize,
        .max_ai_windows = max_ai_windows,
        .ai_windows_reserved = 0,
        .answer_verifications_reserved = 0,
        .status = OcrJobStatus::Pending,
        .created_at = now,
        .updated_at = now,
    };
    TRY(update(conn_,
               "INSERT INTO ocr_jobs (job_id, document_hash, snapshot_ref, provider_ident, total_pages, batch_size, "
               "max_ai_windows, ai_windows_reserved, answer_verifications_reserved, status, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, 'pending', ?8, ?8)",
               created.job_id, created.document_hash, created.snapshot_ref, created.provider_ident, created.total_pages,
               created.batch_size, created.max_ai_windows, now));
    // One statement makes every page row: a document of many pages is one
    // step for SQLite, not one round through the binding per page.
    TRY(update(conn_,
               "WITH RECURSIVE page(i) AS (SELECT 0 WHERE ?2 > 0 UNION ALL SELECT i + 1 FROM page WHERE i + 1 < ?2) "
               "INSERT INTO ocr_pages (job_id, page_index, status, created_at, updated_at) "
               "SELECT ?1, i, 'pending', ?3, ?3 FROM page",
               created.job_id, static_cast<std::int64_t>(created.total_pages), now));
    // Job and pages become visible together. Page indices start at 0: three pages give rows 0, 1
    // and 2, and a page count of 0 gives no rows.
    TRY(db(tx.commit()));
    return created;
  });
}

JobResult<std::optional<OcrJob>> OcrJobStore::load_job(std::string_view job_id) {
  auto stmt = TRY(db(conn_.prepare(select_jobs("WHERE job_id = ?1"))));
  TRY(db(stmt.bind(1, job_id)));
  return read_one_job(stmt);
}

// Includes pages that another worker is processing under a valid lease. Being listed is no right
// to work on a page; claim_pages decides that.
JobResult<std::vector<OcrJobPage>> OcrJobStore::unresolved_pages(std::string_view job_id) {
  auto stmt = TRY(db(conn_.prepare(select_pages("WHERE job_id = ?1 AND status != 'completed' ORDER BY page_index"))));
  TRY(db(stmt.bind(1, job_id)));
  return read_pages(stmt);
}

// Covers all jobs, not a single one, and groups the pages by job.
JobResult<std::vector<OcrJobPage>> OcrJobStore::failed_pages() {
  auto stmt = TRY(db(conn_.prepare(select_pages("WHERE status = 'failed' ORDER BY job_id, page_index"))));
  return read_pages(stmt);
}

// Claims all the given pages under one token or none of them. An empty optional means that some
// page was completed, held by another worker or not there, which is an expected outcome and not an
// error.
JobResult<std::optional<OcrPageClaim>> OcrJobStore::claim_pages(std::string_view job_id,
                                                                std::span<const std::uint32_t> pages,
                                                                std::int64_t now) {
  // No pages is a successful claim with an empty token and no database access;
  // update_claimed_pages accepts such a claim and does nothing.
  if (pages.empty()) return std::optional(OcrPageClaim{.job_id = std::string(job_id), .page_indices = {}, .lease_token = {}});
  const std::int64_t until = TRY(lease_end(now, kPageLeaseSecs, "OCR 页面租约时间溢出"));
  return retry_locked([&]() -> JobResult<std::optional<OcrPageClaim>> {
    auto tx = TRY(db(conn_.transaction(/*immediate=*/true)));
    OcrPageClaim claim{.job_id = std::string(job_id), .page_indices = {pages.begin(), pages.end()}, .lease_token = issue_token()};
    // A lease ending at 100 is still held at 100 and free at 101. An index listed twice spoils the
    // claim, because the second update finds the page freshly leased. Attempts are counted here
    // and not on the result, so a worker that dies still uses one up.
    for (std::uint32_t page : pages) {
      // A NULL lease_until compares as unknown: such a page is never taken over.
      const auto changed = TRY(update(
          conn_,
          "UPDATE ocr_pages SET status = 'processing', lease_until = ?1, lease_token = ?2, attempts = attempts + 1, "
          "updated_at = ?3 WHERE job_id = ?4 AND page_index = ?5 AND (status IN ('pending', 'failed') OR "
          "(status = 'processing' AND lease_until < ?3))",
          until, claim.lease_token, now, job_id, page));
      if (changed != 1) {
        // Takes back the pages already marked in this loop, so a refused claim leaves no trace.
        TRY(db(tx.rollback()));
        return std::optional<OcrPageClaim>{};
      }
    }
    TRY(recompute_job_status_on(conn_, job_id, now));
    TRY(db(tx.commit()));
    return std::optional(std::move(claim));
  });
}

// Stores one outcome for all pages of a claim and gives up their leases. Pages are matched by the
// claim's token, so a worker whose pages were taken over cannot overwrite the newer result.
JobResult<> OcrJobStore::update_claimed_pages(const OcrPageClaim& claim, std::int64_t now, OcrPageStatus status,
                                              const std::optional<std::string>& error_code,
                                              const std::optional<std::string>& error_message,
                                              const SeamKeys* seam_keys) {
  if (claim.page_indices.empty()) return {};
  // Serialised before the write lock is taken: a failure changes nothing.
  std::vector<std::optional<std::string>> keys_json(claim.page_indices.size());
  // Without a map the column becomes NULL. With one, a page missing from it gets "[]";
  // completed_page_seam_keys returns an empty list for both.
  if (seam_keys) {
    for (std::size_t i = 0; i < claim.page_indices.size(); ++i) {
      const auto found = seam_keys->find(claim.page_indices[i]);
      const nlohmann::json keys = found == seam_keys->end() ? nlohmann::json::array() : nlohmann::json(found->second);
      // dump() throws on text that is not valid UTF-8; this turns the exception into an error
      // result.
      try {
        keys_json[i] = keys.dump();
      } catch (const nlohmann::json::exception& e) {
        return fail(error_of(JobError::Kind::SeamKeys, fmt::format("序列化 OCR 页 seam key 失败：{}", e.what())));
      }
    }
  }
  return retry_locked([&]() -> JobResult<> {
    auto tx = TRY(db(conn_.transaction(/*immediate=*/true)));
    for (std::size_t i = 0; i < claim.page_indices.size(); ++i) {
      // The lease's expiry plays no part: a holder whose lease ran out but
      // whose pages nobody took still writes.
      const auto changed = TRY(update(
          conn_,
          "UPDATE ocr_pages SET status = ?1, lease_until = NULL, lease_token = NULL, last_error_code = ?2, "
          "last_error_message = ?3, seam_keys_json = ?4, updated_at = ?5 WHERE job_id = ?6 AND page_index = ?7 AND "
          "status = 'processing' AND lease_token = ?8",
          status_text(status), error_code, error_message, keys_json[i], now, claim.job_id, claim.page_indices[i],
          claim.lease_token));
      // One lost page discards the whole group, including pages updated earlier in the loop.
      // LeaseLost is not a lock error, so retry_locked does not repeat it.
      if (changed != 1) {
        TRY(db(tx.rollback()));
        return fail(error_of(JobError::Kind::LeaseLost, "OCR 页组 lease 已失效，未写入过期 worker 结果"));
      }
    }
    TRY(recompute_job_status_on(conn_, claim.job_id, now));
    return db(tx.commit());
  });
}

// Only a failed page goes back to pending; a page in another state is left alone, and the call
// still succeeds. The attempt count is kept. With a page open again, the recount moves the job
// from completed_with_errors to processing.
JobResult<> OcrJobStore::retry_page(std::string_view job_id, std::uint32_t page_index, std::int64_t now) {
  return retry_locked([&]() -> JobResult<> {
    auto tx = TRY(db(conn_.transaction(/*immediate=*/true)));
    TRY(update(conn_,
               "UPDATE ocr_pages SET status = 'pending', lease_until = NULL, lease_token = NULL, last_error_code = NULL, "
               "last_error_message = NULL, seam_keys_json = NULL, updated_at = ?1 WHERE job_id = ?2 AND page_index = ?3 "
               "AND status = 'failed'",
               now, job_id, page_index));
    TRY(recompute_job_status_on(conn_, job_id, now));
    return db(tx.commit());
  });
}

// Checks neither token nor present status, so it overrides a running worker and can reopen a
// completed page. As the token is cleared, that worker's later update_claimed_pages ends in
// LeaseLost. Indices without a row are ignored.
JobResult<> OcrJobStore::set_pages_status(std::string_view job_id, std::span<const std::uint32_t> pages,
                                          OcrPageStatus status, const std::optional<std::string>& error_code,
                                          const std::optional<std::string>& error_message, std::int64_t now) {
  return retry_locked([&]() -> JobResult<> {
    auto tx = TRY(db(conn_.transaction(/*immediate=*/true)));
    for (std::uint32_t page : pages)
      TRY(update(conn_,
                 "UPDATE ocr_pages SET status = ?1, last_error_code = ?2, last_error_message = ?3, updated_at = ?4, "
                 "lease_until = NULL, lease_token = NULL, seam_keys_json = NULL WHERE job_id = ?5 AND page_index = ?6",
                 status_text(status), error_code, error_message, now, job_id, page));
    TRY(recompute_job_status_on(conn_, job_id, now));
    return db(tx.commit());
  });
}

// Completed pages keep their status and seam keys. The others lose their leases too, so a worker
// still busy with one of them can no longer store its result.
JobResult<> OcrJobStore::set_unresolved_pages_status(std::string_view job_id, OcrPageStatus status,
                                                     const std::optional<std::string>& error_code,
                                                     const std::optional<std::string>& error_message, std::int64_t now) {
  return retry_locked([&]() -> JobResult<> {
    auto tx = TRY(db(conn_.transaction(/*immediate=*/true)));
    TRY(update(conn_,
               "UPDATE ocr_pages SET status = ?1, last_error_code = ?2, last_error_message = ?3, updated_at = ?4, "
               "lease_until = NULL, lease_token = NULL, seam_keys_json = NULL WHERE job_id = ?5 AND status != 'completed'",
               status_text(status), error_code, error_message, now, job_id));
    TRY(recompute_job_status_on(conn_, job_id, now));
    return db(tx.commit());
  });
}

// The given SQL must take ?1 as token, ?2 as lease end, ?3 as now and ?4 as job id. Test and write
// are one UPDATE, so of two rivals only one finds the lease free. An empty optional means that the
// lease is held or the job is unknown.
JobResult<std::optional<std::string>> OcrJobStore::take_lease(std::string_view sql, std::string_view job_id,
                                                             std::int64_t now, std::int64_t secs,
                                                             std::string_view overflow) {
  const std::int64_t until = TRY(lease_end(now, secs, overflow));
  return retry_locked([&]() -> JobResult<std::optional<std::string>> {
    std::string token = issue_token();
    if (TRY(update(conn_, sql, token, until, now, job_id)) != 1) return std::optional<std::string>{};
    return std::optional(std::move(token));
  });
}

// Sets the status directly, without looking at the pages. A lease ending exactly at now still
// counts as held.
JobResult<std::optional<std::string>> OcrJobStore::claim_document_ocr(std::string_view job_id, std::int64_t now) {
  return take_lease(
      "UPDATE ocr_jobs SET status = 'processing', ocr_lease_token = ?1, ocr_lease_until = ?2, updated_at = ?3 "
      "WHERE job_id = ?4 AND (ocr_lease_token IS NULL OR ocr_lease_until < ?3)",
      job_id, now, kDocumentLeaseSecs, "OCR 文档租约时间溢出");
}

// The token condition protects a successor: a holder whose lease ran out and was taken over
// removes nothing, and still gets success. The status stays as it is, and a later recount decides
// it from the pages.
JobResult<> OcrJobStore::release_document_ocr(std::string_view job_id, std::string_view token) {
  return retry_locked([&]() -> JobResult<> {
    TRY(update(conn_,
               "UPDATE ocr_jobs SET ocr_lease_token = NULL, ocr_lease_until = NULL WHERE job_id = ?1 AND "
               "ocr_lease_token = ?2",
               job_id, token));
    return {};
  });
}

// Uses its own pair of columns, so it neither blocks nor is blocked by claim_document_ocr, and it
// leaves the job's status alone.
JobResult<std::optional<std::string>> OcrJobStore::claim_paged_runner(std::string_view job_id, std::int64_t now) {
  return take_lease(
      "UPDATE ocr_jobs SET runner_lease_token = ?1, runner_lease_until = ?2, updated_at = ?3 "
      "WHERE job_id = ?4 AND (runner_lease_token IS NULL OR runner_lease_until < ?3)",
      job_id, now, kRunnerLeaseSecs, "OCR 分页 runner 租约时间溢出");
}

// False means that the lease is gone and the runner must not go on as its holder. The bounds fit
// those of claim_paged_runner: a lease ending at 100 can be renewed at 100 but not claimed, and at
// 101 it is the other way round.
JobResult<bool> OcrJobStore::renew_paged_runner(std::string_view job_id, std::string_view token, std::int64_t now) {
  const std::int64_t until = TRY(lease_end(now, kRunnerLeaseSecs, "OCR 分页 runner 续租时间溢出"));
  // An expired lease is lost even to its holder: another runner may have
  // seen it free in the meantime.
  return retry_locked([&]() -> JobResult<bool> {
    const auto changed = TRY(update(conn_,
                                    "UPDATE ocr_jobs SET runner_lease_until = ?1, updated_at = ?2 WHERE job_id = ?3 AND "
                                    "runner_lease_token = ?4 AND runner_lease_until >= ?2",
                                    until, now, job_id, token));
    return changed == 1;
  });
}

// As with the document lease, a token that is no longer current changes nothing and is not an
// error.
JobResult<> OcrJobStore::release_paged_runner(std::string_view job_id, std::string_view token) {
  return retry_locked([&]() -> JobResult<> {
    TRY(update(conn_,
               "UPDATE ocr_jobs SET runner_lease_token = NULL, runner_lease_until = NULL WHERE job_id = ?1 AND "
               "runner_lease_token = ?2",
               job_id, token));
    return {};
  });
}

// Frees at once what a dead process left behind, instead of waiting for its leases to expire. The
// job id comes from the lock, so only the job that is locked can be touched. Returns whether
// anything was freed.
JobResult<bool> OcrJobStore::reclaim_orphaned_leases(const OcrJobProcessLock& lock, std::int64_t now) {
  // Without the file lock another process may be working on the job: its
  // leases are left to expire.
  if (lock.degraded()) return false;
  return retry_locked([&]() -> JobResult<bool> {
    auto tx = TRY(db(conn_.transaction(/*immediate=*/true)));
    const auto jobs = TRY(update(conn_,
                                 "UPDATE ocr_jobs SET ocr_lease_token = NULL, ocr_lease_until = NULL, "
                                 "runner_lease_token = NULL, runner_lease_until = NULL, updated_at = ?1 WHERE job_id = ?2 "
                                 "AND (ocr_lease_token IS NOT NULL OR runner_lease_token IS NOT NULL)",
                                 now, lock.job_id));
    // Goes by status and not by expiry, so it also frees a processing page without a lease end,
    // which claim_pages would never take over. The attempt count stays.
    const auto pages = TRY(update(conn_,
                                  "UPDATE ocr_pages SET status = 'pending', lease_until = NULL, lease_token = NULL, "
                                  "updated_at = ?1 WHERE job_id = ?2 AND status = 'processing'",
                                  now, lock.job_id));
    // Skipped when nothing was freed, which leaves the job's status and updated_at as they were.
    if (jobs + pages > 0) TRY(recompute_job_status_on(conn_, lock.job_id, now));
    TRY(db(tx.commit()));
    return jobs + pages > 0;
  });
}

// Grants all the windows or none, in one UPDATE, so that two callers cannot both take the last
// ones. With a budget of 40 and 38 reserved, 2 fit because 38 <= 38, and 3 do not because 38 > 37.
// An unknown job also gives false.
JobResult<bool> OcrJobStore::reserve_ai_windows(std::string_view job_id, std::uint32_t windows, std::int64_t now) {
  return retry_locked([&]() -> JobResult<bool> {
    const auto changed = TRY(update(conn_,
                                    "UPDATE ocr_jobs SET ai_windows_reserved = ai_windows_reserved + ?1, updated_at = ?2 "
                                    "WHERE job_id = ?3 AND ai_windows_reserved <= max_ai_windows - ?1",
                                    windows, now, job_id));
    return changed == 1;
  });
}

// Adds windows beyond those reserved before. Unlike reserve_ai_windows, an amount that does not
// fit is not dropped: it uses up the budget and returns false, so that later reservations are
// refused.
JobResult<bool> OcrJobStore::record_extra_ai_windows(std::string_view job_id, std::uint32_t extra) {
  // Returns before the job is looked up, so zero succeeds even for an unknown id.
  if (extra == 0) return true;
  const std::int64_t now = TRY(this->now());
  return retry_locked([&]() -> JobResult<bool> {
    // The write lock is taken before the read, so the count cannot change between reading and
    // writing it.
    auto tx = TRY(db(conn_.transaction(/*immediate=*/true)));
    std::int64_t reserved = 0, budget = 0;
    {
      auto stmt = TRY(db(conn_.prepare("SELECT ai_windows_reserved, max_ai_windows FROM ocr_jobs WHERE job_id = ?1")));
      TRY(db(stmt.bind(1, job_id)));
      if (TRY(db(stmt.step())) != sqlite::Step::row)
        return fail(db_error(sqlite::Error{.code = 0, .extended_code = 0, .message = fmt::format("OCR 任务 {} 不存在", job_id)}));
      reserved = stmt.column_int64(0);
      budget = stmt.column_int64(1);
    }
    std::int64_t wanted = 0;
    // With 38 of 40 reserved, extra = 2 stores 40 and returns true; extra = 5 would need 43, so 40
    // is stored and false returned.
    const bool fits = !__builtin_add_overflow(reserved, std::int64_t{extra}, &wanted) && wanted <= budget;
    TRY(update(conn_, "UPDATE ocr_jobs SET ai_windows_reserved = ?1, updated_at = ?2 WHERE job_id = ?3",
               fits ? wanted : budget, now, job_id));
    TRY(db(tx.commit()));
    return fits;
  });
}

// Grants as many as are left, unlike the all-or-nothing window budget: with 3 left and 10 wanted
// the result is 3. Callers must go by the returned number.
JobResult<std::uint32_t> OcrJobStore::reserve_answer_verifications(std::string_view job_id, std::uint32_t wanted) {
  return retry_locked([&]() -> JobResult<std::uint32_t> {
    auto tx = TRY(db(conn_.transaction(/*immediate=*/true)));
    std::int64_t reserved = 0;
    {
      auto stmt = TRY(db(conn_.prepare("SELECT answer_verifications_reserved FROM ocr_jobs WHERE job_id = ?1")));
      TRY(db(stmt.bind(1, job_id)));
      if (TRY(db(stmt.step())) != sqlite::Step::row)
        return fail(db_error(sqlite::Error{.code = 0, .extended_code = 0, .message = fmt::format("OCR 任务 {} 不存在", job_id)}));
      reserved = stmt.column_int64(0);
    }
    // A negative count would make the remainder below larger than the cap.
    if (reserved < 0) return fail(row_error("OCR 任务已预留答案核验数无效"));
    // With the cap reached, the row and its updated_at stay unchanged and the clock is not read.
    if (reserved >= kAnswerVerificationCap) {
      TRY(db(tx.commit()));
      return 0u;
    }
    // The minimum is taken in 64 bits and never exceeds wanted, so the cast back loses nothing.
    const auto granted = static_cast<std::uint32_t>(std::min<std::int64_t>(wanted, kAnswerVerificationCap - reserved));
    const std::int64_t now = TRY(this->now());
    TRY(update(conn_,
               "UPDATE ocr_jobs SET answer_verifications_reserved = answer_verifications_reserved + ?1, updated_at = ?2 "
               "WHERE job_id = ?3",
               granted, now, job_id));
    TRY(db(tx.commit()));
    return granted;
  });
}

// An unknown page, a page not completed and a completed page without stored keys all give an empty
// list. Text that cannot be parsed is an error, so damaged data is not taken for a page without
// keys.
JobResult<std::vector<std::string>> OcrJobStore::completed_page_seam_keys(std::string_view job_id,
                                                                          std::uint32_t page_index) {
  std::optional<std::string> stored;
  {
    auto stmt = TRY(db(conn_.prepare(
        "SELECT seam_keys_json FROM ocr_pages WHERE job_id = ?1 AND page_index = ?2 AND status = 'completed'")));
    TRY(db(stmt.bind_all(job_id, page_index)));
    if (TRY(db(stmt.step())) == sqlite::Step::row) stored = stmt.column_optional_text(0);
  }
  if (!stored) return std::vector<std::string>{};
  auto keys = json_strict::read<std::vector<std::string>>(*stored);
  if (!keys) return fail(error_of(JobError::Kind::SeamKeys, fmt::format("解析 OCR 页 seam key checkpoint 失败：{}", keys.error())));
  return std::move(*keys);
}

}  // namespace lorvix::ocr::jobs
