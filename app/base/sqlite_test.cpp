// Tests of the SQLite layer against real database files: pragmas set on open,
// binding and reading every type, the statement cache, errors, transactions, FTS5.
#include "app/base/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace lorvix::sqlite {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, named after the process id and the test, so test processes
// running side by side never share a database file.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lorvix-sqlite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same process id would hand old tables to tests
    // that expect a fresh or absent file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Reads the first column of a query's first row. It returns a value, so it uses EXPECT: gtest's
  // ASSERT macros only work in functions returning void.
  static int64_t scalar(Connection& db, std::string_view sql) {
    auto st = db.prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->step().value(), Step::row);
    return st->column_int64(0);
  }

  fs::path dir_;
};

TEST_F(SqliteTest, OpenSetsBusyTimeoutAndWal) {
  auto db = Connection::open(path("a.db"));
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), kBusyTimeoutMs);
  ASSERT_TRUE(db->enable_wal());
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_EQ(mode->step().value(), Step::row);
  EXPECT_EQ(mode->column_text(0), "wal");
  ASSERT_TRUE(db->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  // SQLite deletes the -wal file when the last connection closes cleanly, so it has to be looked
  // for while db is open.
  EXPECT_TRUE(fs::exists(path("a.db-wal")));

  auto mem = Connection::open_memory();
  ASSERT_TRUE(mem);
  EXPECT_TRUE(mem->enable_wal());  // stays "memory", which is fine
}

// Connections that switch one fresh file to WAL at the same moment all get
// it: SQLite answers all but one of them busy at once, without waiting.
TEST_F(SqliteTest, FreshFileSwitchedToWalByManyAtOnce) {
  constexpr int kOpeners = 4;
  // WAL mode is stored in the database file, so each round needs a new name; a reused file would
  // already be switched and there would be no race.
  for (int round = 0; round < 20; ++round) {
    const std::string file = path(("fresh-" + std::to_string(round) + ".db").c_str());
    std::latch together(kOpeners);
    // Each thread writes only its own slot, so no lock is needed. A slot left empty means success.
    std::vector<std::string> failures(kOpeners);
    {
      // The jthreads join when this vector is destroyed at the closing brace, so the slots are
      // compared only after every thread has finished with them.
      std::vector<std::jthread> openers;
      for (int i = 0; i < kOpeners; ++i)
        openers.emplace_back([&, i] {
          auto db = Connection::open(file);
          // Arrive before looking at db: a thread that skipped the latch after a failed open would
          // leave the others waiting forever.
          together.arrive_and_wait();
          if (!db) failures[i] = db.error().message;
          else if (auto wal = db->enable_wal(); !wal) failures[i] = wal.error().message;
        });
    }
    EXPECT_EQ(failures, std::vector<std::string>(kOpeners)) << "round " << round;
  }
}

// A reader behind another connection's exclusive lock waits in steps until
// the lock goes or its budget runs out; a moved connection keeps its wait;
// a deleted or replaced file is noticed.
TEST_F(SqliteTest, BusyWaitInStepsAndAMovedFile) {
  auto writer = Connection::open(path("rb.db"));
  // The rollback journal matters here. In WAL mode readers carry on beside a writer, and the read
  // that must be blocked below would succeed.
  ASSERT_TRUE(writer && writer->exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  auto opened = Connection::open(path("rb.db"));
  ASSERT_TRUE(opened && opened->busy_wait_in_steps(std::chrono::milliseconds(30), std::chrono::microseconds(100)));
  Connection reader = std::move(*opened);
  EXPECT_FALSE(reader.file_moved());

  ASSERT_TRUE(writer->exec("BEGIN EXCLUSIVE; UPDATE t SET x = 2;"));
  auto blocked = reader.exec("SELECT x FROM t");
  // The writer commits only later, so this read cannot get through: it uses up its 30 ms and ends
  // busy. It runs on the moved-to connection, with the wait that was set before the move.
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, SQLITE_BUSY);

  // The new budget is far above the 20 ms for which the lock is still held, so the next read
  // should outlast it and see the committed 2, not 1.
  ASSERT_TRUE(reader.busy_wait_in_steps(std::chrono::milliseconds(5000), std::chrono::microseconds(100)));
  // The commit needs a thread of its own because this one is blocked inside the read.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(writer->exec("COMMIT"));
  });
  EXPECT_EQ(scalar(reader, "SELECT x FROM t"), 2);
  release.join();

  // On Linux an unlinked file stays usable through open descriptors, so successful queries alone
  // would not reveal that the path is gone.
  fs::remove(path("rb.db"));
  EXPECT_TRUE(reader.file_moved());
}

// Under `no_wait` a locked database fails at once; afterwards the
// connection waits as it did: its timeout, or its steps.
TEST_F(SqliteTest, NoWaitFailsAtOnceAndThenWaitsAgain) {
  auto writer = Connection::open(path("nw.db"));
  ASSERT_TRUE(writer && writer->exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  auto timed = Connection::open(path("nw.db"));
  auto stepped = Connection::open(path("nw.db"));
  ASSERT_TRUE(timed && stepped &&
              stepped->busy_wait_in_steps(std::chrono::milliseconds(5000), std::chrono::microseconds(100)));

  // Both kinds of wait go through the same steps; x grows by one per pass, from 1 to 3.
  for (Connection* reader : {&*timed, &*stepped}) {
    ASSERT_TRUE(writer->exec("BEGIN EXCLUSIVE; UPDATE t SET x = x + 1;"));
    {
      // The returned guard needs a name: a discarded temporary would end the no-wait state before
      // the read. Its scope closes before the second read, which must wait again.
      const auto quick = reader->no_wait();
      const auto t0 = std::chrono::steady_clock::now();
      auto blocked = reader->exec("SELECT x FROM t");
      ASSERT_FALSE(blocked);
      EXPECT_EQ(blocked.error().code, SQLITE_BUSY);
      // Loose enough for a slow machine, yet below the 5000 ms budget of the stepped connection,
      // so a read that used that budget up would be caught.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(writer->exec("COMMIT"));
    });
    auto waited = reader->exec("SELECT x FROM t");
    // Not an ASSERT: returning here with the thread still joinable would destroy it unjoined and
    // terminate the program.
    EXPECT_TRUE(waited) << waited.error().message;
    release.join();
  }
  // The old timeout value itself has to be back, not merely some wait.
  EXPECT_EQ(scalar(*timed, "PRAGMA busy_timeout"), kBusyTimeoutMs);
}

TEST_F(SqliteTest, OpenFailuresAreValues) {
  auto missing = Connection::open(path("nope.db"), {.read_only = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
  EXPECT_FALSE(Connection::open(path("nope.db"), {.create = false}));
  // Covers both calls above: neither the read-only open nor the one with create off may leave an
  // empty file behind.
  EXPECT_FALSE(fs::exists(path("nope.db")));
  auto ro = Connection::open(path("ro.db"));
  ASSERT_TRUE(ro->exec("CREATE TABLE t(x)"));
  auto reader = Connection::open(path("ro.db"), {.read_only = true});
  ASSERT_TRUE(reader);
  // Opening read-only succeeds; the refusal comes with the first write.
  auto write = reader->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, SQLITE_READONLY);
}

TEST_F(SqliteTest, BindAndReadEveryType) {
  auto db = Connection::open(path("b.db")).value();
  ASSERT_TRUE(db.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)"));
  auto ins = db.prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)").value();
  const std::vector<uint8_t> blob = {0, 1, 255};
  // This is -(2^53 + 1), which a double cannot hold. A detour through floating point would give
  // -9007199254740992, and the exact comparison below would fail.
  ASSERT_TRUE(ins.bind(1, int64_t{-9007199254740993}));
  ASSERT_TRUE(ins.bind(2, 2.5));
  // The length is explicit because of the embedded NUL: three UTF-8 bytes for the character, the
  // NUL and the x make 5. Read as a C string it would stop after 3.
  ASSERT_TRUE(ins.bind(3, std::string_view("题\0x", 5)));
  ASSERT_TRUE(ins.bind(4, std::span<const uint8_t>(blob)));
  ASSERT_TRUE(ins.bind(5, std::optional<int64_t>{}));
  ASSERT_TRUE(ins.run());
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);

  // Empty text and blob stay text and blob, not NULL.
  auto ins2 = db.prepare("INSERT INTO t(s, b, n) VALUES (:s, @b, $n)").value();
  // 2^63 is one more than the largest int64_t, so the bind is refused instead of wrapping to a
  // negative number.
  EXPECT_EQ(ins2.bind(1, uint64_t{1} << 63).error().code, SQLITE_RANGE);
  // Parameter 1 is :s. Each bind replaces the one before, so of true, 7 and the empty string only
  // the last is stored.
  ASSERT_TRUE(ins2.bind(1, true));
  ASSERT_TRUE(ins2.bind(1, uint32_t{7}));
  ASSERT_TRUE(ins2.bind(":s", std::string()));
  // An empty span has a null data pointer, which sqlite3_bind_blob takes as NULL; the column type
  // read back below must still be blob.
  ASSERT_TRUE(ins2.bind("@b", std::span<const uint8_t>()));
  ASSERT_TRUE(ins2.bind("$n", std::optional<std::string>("x")));
  auto bad = ins2.bind(":nope", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_RANGE);
  ASSERT_TRUE(ins2.run());

  auto sel = db.prepare("SELECT i, r, s, b, n FROM t ORDER BY rowid").value();
  ASSERT_EQ(sel.step().value(), Step::row);
  EXPECT_EQ(sel.column_count(), 5);
  EXPECT_EQ(sel.column_name(2), "s");
  EXPECT_EQ(sel.column_int64(0), -9007199254740993);
  EXPECT_EQ(sel.column_double(1), 2.5);
  EXPECT_EQ(sel.column_text(2), std::string("题\0x", 5));
  EXPECT_EQ(sel.column_blob(3), blob);
  EXPECT_TRUE(sel.is_null(4));
  EXPECT_EQ(sel.column_optional_text(4), std::nullopt);
  EXPECT_EQ(sel.column_optional_int64(0), -9007199254740993);
  ASSERT_EQ(sel.step().value(), Step::row);
  EXPECT_EQ(sel.column_type(2), ColumnType::text);
  EXPECT_EQ(sel.column_type(3), ColumnType::blob);
  EXPECT_EQ(sel.column_optional_text(2), "");
  // The second insert names no i, so it is NULL. Only the optional reader can tell that from a
  // stored 0.
  EXPECT_EQ(sel.column_optional_double(0), std::nullopt);
  EXPECT_EQ(sel.column_int64(0), 0);  // NULL reads as 0
  EXPECT_EQ(sel.step().value(), Step::done);
}

TEST_F(SqliteTest, StatementCache) {
  auto db = Connection::open_memory().value();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
  const char* sql = "SELECT count(*) FROM t WHERE x >= ?";
  // Kept only to compare addresses after the owning statement has gone out of scope.
  sqlite3_stmt* first = nullptr;
  {
    auto st = db.prepare(sql).value();
    first = st.handle();
    // x >= 2 matches 2 and 3, hence 2; the nested run with 3 matches one row while this statement
    // still stands on its own.
    ASSERT_TRUE(st.bind_all(2));
    ASSERT_EQ(st.step().value(), Step::row);
    EXPECT_EQ(st.column_int64(0), 2);
    // The same text while the cached statement is busy gets its own statement.
    auto nested = db.prepare(sql).value();
    EXPECT_NE(nested.handle(), first);
    ASSERT_TRUE(nested.bind(1, 3));
    ASSERT_EQ(nested.step().value(), Step::row);
    EXPECT_EQ(nested.column_int64(0), 1);
  }
  // Handed back reset with bindings cleared: NULL >= anything is never true.
  Connection moved = Connection::open_memory().value();
  auto again = db.prepare(sql).value();
  EXPECT_EQ(again.handle(), first);
  // count(*) yields a row even when nothing matches. A binding left from before would show: 2
  // would count two rows, 3 one.
  ASSERT_EQ(again.step().value(), Step::row);
  EXPECT_EQ(again.column_int64(0), 0);
  // Cached statements survive moving the connection.
  moved = std::move(db);
  // This statement was prepared through db and must keep working after the connection moved. It
  // stands on a row, so it is reset before running again.
  again.reset();
  EXPECT_TRUE(again.run());
  auto one = moved.prepare("SELECT 1").value();
  EXPECT_TRUE(one.run());
}

TEST_F(SqliteTest, ErrorsCarryCodesAndMessages) {
  auto db = Connection::open_memory().value();
  auto syntax = db.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);
  EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos) << syntax.error().message;
  auto missing = db.exec("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such table: nowhere");

  ASSERT_TRUE(db.exec("CREATE TABLE u(k TEXT UNIQUE)"));
  auto ins = db.prepare("INSERT INTO u VALUES (?)").value();
  ASSERT_TRUE(ins.bind_all("a"));
  ASSERT_TRUE(ins.run());
  // SQLite refuses to bind to a statement that has been stepped and not reset.
  ins.reset();
  ASSERT_TRUE(ins.bind_all("a"));
  auto dup = ins.run();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);
  // The primary code is the low byte of the extended one: 2067 & 255 = 19.
  EXPECT_EQ(dup.error().extended_code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: u.k");
  // The failed statement was reset and can run again with new values.
  ASSERT_TRUE(ins.bind_all("b"));
  EXPECT_TRUE(ins.run());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = Connection::open(path("t.db")).value();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
  {
    auto tx = db.transaction().value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 0);
  {
    auto tx = db.transaction(true).value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx.commit());
    // The first commit ended the transaction, so a second has nothing to commit and reports an
    // error.
    EXPECT_FALSE(tx.commit());
  }
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 1);
  auto tx = db.transaction().value();
  EXPECT_FALSE(db.transaction());  // no nesting
  // Succeeds only if the refused second transaction left the first one open.
  ASSERT_TRUE(tx.rollback());
  EXPECT_FALSE(db.in_transaction());
}

// Inside a transaction a savepoint undoes only its own work and the
// transaction goes on; outside it is a transaction of its own.
TEST_F(SqliteTest, SavepointNestsOrStandsAlone) {
  auto db = Connection::open(path("s.db")).value();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
  {
    auto outer = db.transaction().value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    {
      // Dropped without a commit, so row 2 goes. A plain ROLLBACK here would end the outer
      // transaction and lose row 1 as well.
      auto undone = db.savepoint("file").value();
      ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    }
    EXPECT_TRUE(db.in_transaction()) << "the outer transaction survives";
    {
      auto kept = db.savepoint("file").value();
      ASSERT_TRUE(db.exec("INSERT INTO t VALUES (3)"));
      // Only folds row 3 into the outer transaction; it becomes permanent with the outer commit.
      ASSERT_TRUE(kept.commit());
    }
    ASSERT_TRUE(outer.commit());
  }
  auto rows = db.prepare("SELECT group_concat(x, ',') FROM t").value();
  ASSERT_EQ(rows.step().value(), Step::row);
  EXPECT_EQ(rows.column_text(0), "1,3");
  // A SELECT standing on a row keeps a read transaction open, so it is ended before the standalone
  // savepoints start.
  rows.reset();

  {
    auto alone = db.savepoint("file", true).value();
    EXPECT_TRUE(db.in_transaction());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (4)"));
  }
  // In SQLite, ROLLBACK TO undoes the work but leaves the savepoint, and with it the transaction,
  // open. This check fails if the savepoint is not released too.
  EXPECT_FALSE(db.in_transaction());
  {
    auto alone = db.savepoint("file").value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (5)"));
    ASSERT_TRUE(alone.commit());
    EXPECT_FALSE(alone.commit());
  }
  // Rows 1, 3 and 5 remain; 2 and 4 were undone.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 3);
}

TEST_F(SqliteTest, Fts5IsAvailable) {
  auto db = Connection::open(path("f.db")).value();
  // Fails with an error if the linked SQLite was built without FTS5.
  ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='unicode61')"));
  auto ins = db.prepare("INSERT INTO docs(body) VALUES (?)").value();
  for (const char* body : {"quadratic equation roots", "linear functions", "二次 函数"}) {
    ASSERT_TRUE(ins.bind_all(body));
    ASSERT_TRUE(ins.run());
    ins.reset();
  }
  auto q = db.prepare("SELECT body FROM docs WHERE docs MATCH ? ORDER BY rank").value();
  // unicode61 does not split a run of Chinese characters, so the second term matches only because
  // a space sets it apart in the third text. The first text matches "equation", and "linear
  // functions" matches neither.
  ASSERT_TRUE(q.bind_all("equation OR 函数"));
  std::vector<std::string> hits;
  while (q.step().value() == Step::row) hits.push_back(q.column_text(0));
  EXPECT_EQ(hits.size(), 2u);
}

}  // namespace
}  // namespace lorvix::sqlite
