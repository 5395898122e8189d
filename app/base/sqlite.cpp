// SQLite connection, statement cache and transaction guard. Errors carry
// SQLite's codes and its message at the moment of the failure.
#include "app/base/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace lorvix::sqlite {

// Wraps a SQLite handle so that statements, transactions and waiting for locks clean up after
// themselves. Connection::prepare lends out compiled statements kept by SQL text, and a Statement
// gives its one back through release, or finalises it when it owns it. Failed SQLite calls pass
// through error_of, which must run before a later call on the same handle replaces the error.
// Transaction, Savepoint and NoWait hold the address of their Connection, so it must neither move
// nor die while one of them is active.
struct Statement::CacheEntry {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  ~CacheEntry() { sqlite3_finalize(stmt); }
};

namespace {

// Prefers the code stored on the handle and falls back to rc when there is no handle or it reports
// no error. The low byte of an extended code is the primary one: SQLITE_CONSTRAINT_UNIQUE is 2067,
// and 2067 & 0xff gives 19, SQLITE_CONSTRAINT.
Error error_of(sqlite3* db, int rc) {
  Error e;
  e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if (e.extended_code == SQLITE_OK) e.extended_code = rc;
  e.code = e.extended_code & 0xff;
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

SqlResult<void> check(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(error_of(sqlite3_db_handle(stmt), rc));
}

}  // namespace

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, CacheEntry* borrowed) : stmt_(stmt), borrowed_(borrowed) {}

// Both pointers of the source become null, so its destructor returns early in release and the
// statement is given back only once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), borrowed_(std::exchange(other.borrowed_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    borrowed_ = std::exchange(other.borrowed_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (borrowed_ != nullptr) {
    // The reset ends the statement's execution and with it any lock it holds; clearing the
    // bindings keeps old values from reaching the next borrower. Only then is the entry marked
    // free.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    borrowed_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  borrowed_ = nullptr;
}

// SQLite takes bindings only before the first step or after a reset; in between, the call comes
// back as SQLITE_MISUSE.
SqlResult<void> Statement::bind(int index, int64_t value) {
  return check(stmt_, sqlite3_bind_int64(stmt_, index, value));
}
SqlResult<void> Statement::bind(int index, double value) {
  return check(stmt_, sqlite3_bind_double(stmt_, index, value));
}
SqlResult<void> Statement::bind(int index, std::string_view text) {
  // A zero-length text must still bind as text, not NULL: give SQLite a valid pointer.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's buffer may go
  // at once. The explicit size means the view needs no terminating zero.
  return check(stmt_, sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqlResult<void> Statement::bind(int index, std::span<const uint8_t> blob) {
  // An empty span may carry a null pointer, which SQLite would bind as NULL; the address of this
  // byte makes it a zero-length blob instead.
  static const uint8_t empty = 0;
  const void* data = blob.data() != nullptr ? blob.data() : &empty;
  return check(stmt_, sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}
SqlResult<void> Statement::bind(int index, std::nullptr_t) { return check(stmt_, sqlite3_bind_null(stmt_, index)); }

Error Statement::out_of_range() {
  return Error{SQLITE_RANGE, SQLITE_RANGE, "out of range integral type conversion attempted"};
}

// The name is copied because SQLite wants a terminated string and a view may lack one. Bind
// indices start at 1, so 0 can mean "not found".
SqlResult<int> Statement::parameter_index(std::string_view name) const {
  std::string key(name);
  int index = sqlite3_bind_parameter_index(stmt_, key.c_str());
  if (index == 0) return fail(Error{SQLITE_RANGE, SQLITE_RANGE, "no such parameter: " + key});
  return index;
}

SqlResult<Step> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::row;
  if (rc == SQLITE_DONE) return Step::done;
  Error e = error_of(sqlite3_db_handle(stmt_), rc);
  // The error is taken first, then the reset makes the statement ready to be bound or stepped
  // again. Its bindings stay, so a caller can simply retry. After Step::done there is no reset
  // here: that is left to reset or release.
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

SqlResult<void> Statement::run() {
  while (true) {
    auto s = step();
    if (!s) return fail(std::move(s).error());
    if (*s == Step::done) return {};
  }
}

// sqlite3_reset alone keeps the bindings, hence the second call. Its return code only repeats the
// last step's error, which step has already reported.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

// Ask for the type before reading the value: once a column_* call has converted it, SQLite no
// longer defines what the type query returns.
ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  // The order matters: reading the text may convert the value to UTF-8, and only afterwards does
  // the byte count describe that form. Using the count keeps embedded zero bytes.
  const auto* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::vector<uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty vector; is_null tells them apart.
  if (data == nullptr) return {};
  return std::vector<uint8_t>(data, data + size);
}

// The null check comes first because column_int64 alone cannot tell NULL from a stored 0.
std::optional<int64_t> Statement::column_optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int64(column);
}
std::optional<double> Statement::column_optional_double(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_double(column);
}
std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

// ---- Connection ----

void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Connection::Connection(sqlite3* db) : db_(db) {}
// The busy wait and the cache entries live on the heap, so the pointers to them held by SQLite and
// by borrowed statements stay valid when the members move.
Connection::Connection(Connection&&) noexcept = default;
// A defaulted assignment would go in declaration order and replace busy_ first, freeing the wait
// that our still open handle points at.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    cache_.clear();  // finalise our statements before our handle closes
    db_ = std::move(other.db_);  // closes ours while its busy wait still lives
    busy_ = std::move(other.busy_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}
// Defined here because destroying the cache needs the complete CacheEntry type.
Connection::~Connection() = default;

SqlResult<Connection> Connection::open(const std::string& path, OpenOptions options) {
  int flags = 0;
  // read_only wins over create: a missing file is then an error and is not made.
  if (options.read_only) flags |= SQLITE_OPEN_READONLY;
  else flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // closes the handle on every path, failures included
  // SQLite usually hands out a handle even when opening fails, and the message sits on it. The
  // error is built before conn closes that handle; a null one is covered by error_of.
  if (rc != SQLITE_OK) return fail(error_of(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return fail(error_of(raw, rc));
  return conn;
}

SqlResult<Connection> Connection::open_memory() { return open(":memory:"); }

SqlResult<void> Connection::enable_wal() {
  // The switch needs the file's exclusive lock. Two connections that both
  // read a fresh file first would wait on each other, so SQLite answers one
  // of them busy at once without calling the busy handler: wait here instead.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    // Each round prepares anew, and the failed statement is finalised at the end of the round. The
    // deadline is checked only after a failure, so at least one attempt is made.
    auto stmt = TRY(prepare_uncached("PRAGMA journal_mode=WAL"));
    auto step = stmt.step();
    if (!step) {
      const bool busy = step.error().code == SQLITE_BUSY || step.error().code == SQLITE_LOCKED;
      if (!busy || std::chrono::steady_clock::now() >= give_up) return fail(std::move(step).error());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    std::string mode = *step == Step::row ? stmt.column_text(0) : "";
    if (mode == "wal" || mode == "memory") return {};
    return fail(Error{SQLITE_ERROR, SQLITE_ERROR, "cannot switch to WAL, journal mode is " + mode});
  }
}

// Statements before the failing one keep their effect unless a transaction around them is rolled
// back.
SqlResult<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error e = error_of(db_.get(), rc);
  if (message != nullptr) {
    // The message is allocated by SQLite, so it is copied and then freed here.
    e.message = message;
    sqlite3_free(message);
  }
  return fail(std::move(e));
}

SqlResult<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of the text is compiled; anything after its semicolon is ignored.
  // exec is the call for several.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db_.get(), rc));
  }
  // Text holding only blanks or comments compiles without error but yields no statement.
  if (stmt == nullptr) return fail(Error{SQLITE_MISUSE, SQLITE_MISUSE, "empty SQL statement"});
  return Statement(stmt, nullptr);
}

// Entries stay until the connection is destroyed or assigned to, so SQL should carry values as
// parameters: each distinct text adds an entry.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    auto fresh = TRY(prepare_uncached(sql));
    auto entry = std::make_unique<Statement::CacheEntry>();
    // Takes the statement out of the owning handle, which would otherwise finalise it at the end
    // of this block; the cache entry owns it from here on.
    entry->stmt = std::exchange(fresh.stmt_, nullptr);
    it = cache_.emplace(std::string(sql), std::move(entry)).first;
  } else if (it->second->in_use) {
    return prepare_uncached(sql);
  }
  it->second->in_use = true;
  return Statement(it->second->stmt, it->second.get());
}

SqlResult<Transaction> Connection::transaction(bool immediate) {
  TRY(exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(this);
}

SqlResult<Savepoint> Connection::savepoint(std::string_view name, bool immediate) {
  // Asked before anything is begun, since the answer decides how the guard later ends its work.
  // When nested, `immediate` has no effect.
  const bool nested = in_transaction();
  if (nested) TRY(exec("SAVEPOINT " + std::string(name)));
  else TRY(exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Savepoint(this, std::string(name), nested);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }
// Autocommit is off from BEGIN until the transaction ends. The guards rely on this to notice that
// SQLite has already rolled back.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

SqlResult<void> Connection::busy_wait_in_steps(std::chrono::milliseconds total, std::chrono::microseconds step) {
  step = std::max(step, std::chrono::microseconds(1));
  // The number of tries is the total divided by the step, at least 1: 100 ms in steps of 500 µs
  // gives 200.
  auto wait = std::make_unique<BusyWait>(BusyWait{step, std::max<std::int64_t>(1, total / step)});
  if (const int rc = sqlite3_busy_handler(db_.get(), wait_in_steps, wait.get()); rc != SQLITE_OK)
    return fail(Error{rc, rc, sqlite3_errstr(rc)});
  // The old wait is freed only after SQLite points at the new one.
  busy_ = std::move(wait);
  return {};
}

// SQLite passes how often it has already called for this lock, starting at 0. With 3 tries, counts
// 0, 1 and 2 sleep and ask again; count 3 returns 0, and the statement fails as busy.
int Connection::wait_in_steps(void* arg, int count) {
  const auto& w = *static_cast<const BusyWait*>(arg);
  if (count >= w.tries) return 0;
  std::this_thread::sleep_for(w.step);
  return 1;
}

Connection::NoWait Connection::no_wait() {
  sqlite3_busy_handler(db_.get(), nullptr, nullptr);
  return NoWait(this);
}

Connection::NoWait::~NoWait() {
  // Null after a move: only the last holder restores the waiting.
  if (!conn_) return;
  sqlite3* db = conn_->db_.get();
  if (conn_->busy_) sqlite3_busy_handler(db, wait_in_steps, conn_->busy_.get());
  else sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

SqlResult<void> Connection::replace_content_with(Connection& source) {
  struct Finish {
    void operator()(sqlite3_backup* b) const { sqlite3_backup_finish(b); }
  };
  std::unique_ptr<sqlite3_backup, Finish> copy(sqlite3_backup_init(db_.get(), "main", source.handle(), "main"));
  if (!copy) return fail(error_of(db_.get(), sqlite3_errcode(db_.get())));
  // The copy asks for its locks without the busy handler: it is asked again
  // in small steps until the timeout.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    // -1 copies all remaining pages in one call, so the loop only repeats for locks.
    const int rc = sqlite3_backup_step(copy.get(), -1);
    if (rc == SQLITE_DONE) break;
    const bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
    if (!busy || std::chrono::steady_clock::now() >= give_up) {
      // Finishing first ends the copy's hold on both databases. If the handle shows no error
      // afterwards, error_of uses rc.
      copy.reset();
      return fail(error_of(db_.get(), rc));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // release() hands the copy over so that the deleter does not finish it a second time, and the
  // result can be checked here.
  const int rc = sqlite3_backup_finish(copy.release());
  if (rc != SQLITE_OK) return fail(error_of(db_.get(), rc));
  return {};
}

bool Connection::file_moved() const {
  int moved = 0;
  // False also covers the case where the question could not be answered.
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

// A destructor cannot report an error, so the result is dropped; call rollback directly to see it.
Transaction::~Transaction() { (void)rollback(); }

SqlResult<void> Transaction::commit() {
  if (conn_ == nullptr) return fail(Error{SQLITE_MISUSE, SQLITE_MISUSE, "transaction already finished"});
  auto r = conn_->exec("COMMIT");
  // A failed COMMIT (say SQLITE_BUSY) leaves the transaction open; the guard
  // still rolls it back later.
  if (r) conn_ = nullptr;
  return r;
}

SqlResult<void> Transaction::rollback() {
  if (conn_ == nullptr) return {};
  // Cleared before the ROLLBACK runs, so the destructor does not try again even if it fails.
  Connection* conn = std::exchange(conn_, nullptr);
  // SQLite may already have rolled back by itself after some errors.
  if (!conn->in_transaction()) return {};
  return conn->exec("ROLLBACK");
}

// ---- Savepoint ----

Savepoint::Savepoint(Savepoint&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)), nested_(other.nested_) {}

Savepoint::~Savepoint() { (void)rollback(); }

SqlResult<void> Savepoint::commit() {
  if (conn_ == nullptr) return fail(Error{SQLITE_MISUSE, SQLITE_MISUSE, "savepoint already finished"});
  // RELEASE only folds the work into the surrounding transaction: it is lost if that one rolls
  // back, and reaches the database for good when that one commits.
  auto r = conn_->exec(nested_ ? "RELEASE " + name_ : std::string("COMMIT"));
  if (r) conn_ = nullptr;
  return r;
}

SqlResult<void> Savepoint::rollback() {
  if (conn_ == nullptr) return {};
  Connection* conn = std::exchange(conn_, nullptr);
  // SQLite may already have rolled the whole transaction back after some errors.
  if (!conn->in_transaction()) return {};
  // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow to remove
  // it. The outer transaction carries on.
  if (nested_) return conn->exec("ROLLBACK TO " + name_ + "; RELEASE " + name_);
  return conn->exec("ROLLBACK");
}

}  // namespace lorvix::sqlite
