// A thin RAII layer over SQLite: every fallible call returns an error value,
// every connection waits up to 5000 ms on a locked database, and prepared
// statements are cached per connection by their SQL text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace lorvix::sqlite {

struct Error {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
  std::string message;    // SQLite's own message
};

template <class T>
using SqlResult = Result<T, Error>;

inline constexpr int kBusyTimeoutMs = 5000;

enum class Step { row, done };
enum class ColumnType { integer, real, text, blob, null };

struct OpenOptions {
  bool read_only = false;
  bool create = true;     // ignored when read_only
  bool uri = false;       // "file:" names are read as URIs
  bool no_mutex = false;  // the caller serialises every use of the connection
};

// A prepared statement. Handles from Connection::prepare borrow the cached
// statement and reset it (bindings cleared) when they go away; they must not
// outlive their Connection. Column indices start at 0, bind indices at 1.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  SqlResult<void> bind(int index, int64_t value);
  // Any other integer type (bool included); an unsigned value beyond the
  // signed 64-bit range fails instead of wrapping.
  template <std::integral T>
    requires(!std::same_as<T, int64_t>)
  SqlResult<void> bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) return fail(out_of_range());
    }
    return bind(index, static_cast<int64_t>(value));
  }
  SqlResult<void> bind(int index, double value);
  SqlResult<void> bind(int index, std::string_view text);
  SqlResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqlResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  SqlResult<void> bind(int index, std::span<const uint8_t> blob);
  SqlResult<void> bind(int index, std::nullptr_t);
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // By parameter name, written as in the SQL (":id", "@id", "$id").
  template <class T>
  SqlResult<void> bind(std::string_view name, const T& value) {
    auto index = parameter_index(name);
    if (!index) return fail(std::move(index).error());
    return bind(*index, value);
  }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Args>
  SqlResult<void> bind_all(const Args&... args) {
    int index = 0;
    SqlResult<void> status;
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  SqlResult<Step> step();
  // Steps to the end, for statements that return no rows of interest.
  SqlResult<void> run();
  void reset();  // also clears the bindings

  int column_count() const;
  std::string column_name(int column) const;
  ColumnType column_type(int column) const;
  bool is_null(int column) const { return column_type(column) == ColumnType::null; }
  int64_t column_int64(int column) const;  // NULL reads as 0
  double column_double(int column) const;  // NULL reads as 0.0
  std::string column_text(int column) const;  // NULL reads as ""
  std::vector<uint8_t> column_blob(int column) const;
  std::optional<int64_t> column_optional_int64(int column) const;
  std::optional<double> column_optional_double(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  struct CacheEntry;
  Statement(sqlite3_stmt* stmt, CacheEntry* borrowed);
  SqlResult<int> parameter_index(std::string_view name) const;
  static Error out_of_range();
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  CacheEntry* borrowed_ = nullptr;  // null: this handle owns stmt_ and finalises it
};

class Transaction;
class Savepoint;

// One database connection. Not for concurrent use: one thread at a time.
class Connection {
 public:
  static SqlResult<Connection> open(const std::string& path, OpenOptions options = {});
  static SqlResult<Connection> open_memory();

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Switches to write-ahead logging; fails if the database stays in another mode
  // (an in-memory database keeps its "memory" journal, which is accepted).
  SqlResult<void> enable_wal();
  // Runs one or more statements separated by semicolons.
  SqlResult<void> exec(std::string_view sql);
  // A cached statement for this SQL text. When the cached one is still in use
  // (a nested use of the same text), a fresh statement is prepared instead.
  SqlResult<Statement> prepare(std::string_view sql);
  // A statement of its own, finalised when the handle goes away.
  SqlResult<Statement> prepare_uncached(std::string_view sql);
  // BEGIN (or BEGIN IMMEDIATE); the guard rolls back unless committed.
  SqlResult<Transaction> transaction(bool immediate = false);
  // A unit of work that nests: inside an open transaction a SAVEPOINT of that
  // name, outside a transaction of its own (BEGIN IMMEDIATE when asked). The
  // guard undoes exactly its own work unless committed.
  SqlResult<Savepoint> savepoint(std::string_view name, bool immediate = false);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  bool in_transaction() const;
  // Waits for a lock in even steps instead of the busy timeout's growing
  // sleeps (1, 2, 5, 10 ms …), which hold a reader behind a commit of a
  // few milliseconds up to twice as long; gives up after `total`.
  SqlResult<void> busy_wait_in_steps(std::chrono::milliseconds total, std::chrono::microseconds step);
  // While it lives, a locked database fails at once (SQLITE_BUSY) instead
  // of waiting; then the connection waits again (in its steps when it has
  // them, else the 5000 ms timeout). For a caller that must not block and
  // hands the work on when it would.
  class NoWait {
   public:
    NoWait(NoWait&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    NoWait& operator=(NoWait&&) = delete;
    ~NoWait();

   private:
    friend class Connection;
    explicit NoWait(Connection* conn) : conn_(conn) {}
    Connection* conn_;
  };
  [[nodiscard]] NoWait no_wait();
  // Makes this database's whole content that of `source` in one write
  // transaction (SQLite's online copy): a reader of this database sees the
  // old content or the new, never a mix, and its file keeps its name, so no
  // connection is left on a file that is gone. Waits up to the busy timeout
  // for the write lock.
  SqlResult<void> replace_content_with(Connection& source);
  // The database file was deleted, renamed or replaced since this
  // connection opened it: the connection still reads the old one.
  bool file_moved() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db);

  struct BusyWait {
    std::chrono::microseconds step;
    std::int64_t tries;
  };
  static int wait_in_steps(void* arg, int count);
  // Declared before db_ so that it outlives the handle that points at it.
  std::unique_ptr<BusyWait> busy_;
  std::unique_ptr<sqlite3, Close> db_;
  // Owned statements by SQL text; declared after db_ so they are finalised first.
  std::unordered_map<std::string, std::unique_ptr<Statement::CacheEntry>> cache_;
};

class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  SqlResult<void> commit();
  // Rolls back now; also what the destructor does for an open transaction.
  SqlResult<void> rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once committed or rolled back
};

class Savepoint {
 public:
  Savepoint(Savepoint&&) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  // RELEASE, or COMMIT for a transaction of its own. A failure leaves the
  // work open; the guard still undoes it later.
  SqlResult<void> commit();
  // Undoes the work now; also what the destructor does.
  SqlResult<void> rollback();

 private:
  friend class Connection;
  Savepoint(Connection* conn, std::string name, bool nested) : conn_(conn), name_(std::move(name)), nested_(nested) {}
  Connection* conn_;  // null once committed or rolled back
  std::string name_;
  bool nested_;
};

}  // namespace lorvix::sqlite
