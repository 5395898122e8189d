// The batching row writer on real database files: a burst from many threads
// arrives whole and in each caller's order, stopping drains, a full queue
// holds its caller back without losing a row, and a writer killed with
// SIGKILL loses at most what it had not committed.
#include "app/base/row_writer.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/budgets.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::row_writer {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
namespace fs = std::filesystem;

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, caller INTEGER, seq INTEGER)";

Open opener(const fs::path& file) {
  return [file]() -> Result<sqlite::Connection> {
    auto conn = sqlite::Connection::open(file.string());
    if (!conn) return fail(conn.error().message);
    if (auto r = conn->exec("PRAGMA journal_mode=DELETE; PRAGMA busy_timeout=5000;"); !r)
      return fail(r.error().message);
    if (auto r = conn->exec(kSchema); !r) return fail(r.error().message);
    return std::move(*conn);
  };
}

Row row(int caller, int seq) {
  return [caller, seq](sqlite::Connection* conn) {
    ASSERT_NE(conn, nullptr);
    auto stmt = conn->prepare("INSERT INTO rows (caller, seq) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt && stmt->bind_all(caller, seq) && stmt->run());
  };
}

// (caller, seq) of every row, in id order.
std::vector<std::pair<int, int>> read_rows(const fs::path& file) {
  auto conn = sqlite::Connection::open(file.string());
  std::vector<std::pair<int, int>> out;
  if (!conn || !conn->exec(kSchema)) return out;
  auto stmt = conn->prepare("SELECT caller, seq FROM rows ORDER BY id");
  while (stmt && stmt->step().value_or(sqlite::Step::done) == sqlite::Step::row)
    out.emplace_back(static_cast<int>(stmt->column_int64(0)), static_cast<int>(stmt->column_int64(1)));
  return out;
}

TEST(RowWriter, ABurstFromManyThreadsIsWrittenWholeInEachCallersOrderInFewBatches) {
  TempDir dir;
  const fs::path file = dir / "log.db";
  auto writer = Writer::start(opener(file), Options{.capacity = 256, .batch_rows = 64});
  constexpr int kCallers = 8, kRows = 500;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (int i = 0; i < kRows; ++i) writer->push(row(c, i));
    });
  for (auto& t : callers) t.join();
  writer->flush();

  const auto rows = read_rows(file);
  ASSERT_EQ(rows.size(), std::size_t{kCallers * kRows});
  std::map<int, int> next;
  for (auto [caller, seq] : rows) EXPECT_EQ(seq, next[caller]++) << "caller " << caller;
  EXPECT_EQ(writer->committed(), std::uint64_t{kCallers * kRows});
  // One transaction per batch, not per row.
  EXPECT_LE(writer->batches(), std::uint64_t{kCallers * kRows / 8});
  writer->stop();
}

TEST(RowWriter, StopDrainsTheQueueAndLaterRowsAreWrittenAtOnce) {
  TempDir dir;
  const fs::path file = dir / "log.db";
  std::atomic<int> final_runs{0};
  Options options{.capacity = 1000, .batch_rows = 1000, .batch_window = std::chrono::hours(1)};
  options.final_rows = [&] {
    ++final_runs;
    std::vector<Row> last;
    last.push_back(row(9, 0));
    return last;
  };
  auto writer = Writer::start(opener(file), options);
  for (int i = 0; i < 300; ++i) writer->push(row(1, i));
  // The batch stays open for an hour: nothing is written before the stop.
  EXPECT_TRUE(read_rows(file).empty());
  writer->stop();
  auto rows = read_rows(file);
  ASSERT_EQ(rows.size(), 301u);
  EXPECT_EQ(rows.back(), std::make_pair(9, 0));
  EXPECT_EQ(final_runs.load(), 1);

  writer->push(row(2, 0));
  rows = read_rows(file);
  ASSERT_EQ(rows.size(), 302u);
  EXPECT_EQ(rows.back(), std::make_pair(2, 0));
  writer->stop();
  EXPECT_EQ(final_runs.load(), 1);
}

// A log file removed under a running writer (by hand, by another program)
// gets the later rows in a new file instead of the unlinked one.
TEST(RowWriter, AFileDeletedUnderTheWriterIsMadeAgainForLaterRows) {
  TempDir dir;
  const fs::path file = dir / "log.db";
  auto writer = Writer::start(opener(file));
  writer->push(row(1, 0));
  writer->flush();
  ASSERT_EQ(read_rows(file).size(), 1u);
  fs::remove(file);
  writer->push(row(1, 1));
  writer->flush();
  EXPECT_EQ(read_rows(file), (std::vector<std::pair<int, int>>{{1, 1}}));
  writer->stop();
}

TEST(RowWriter, AFullQueueHoldsTheCallerBackAndLosesNoRow) {
  TempDir dir;
  const fs::path file = dir / "log.db";
  // The database stays unopenable until the gate opens: the first batch
  // hangs in its open, as it would on a disk that stalls.
  std::mutex m;
  std::condition_variable cv;
  bool gate = false;
  Open open = [&, inner = opener(file)]() -> Result<sqlite::Connection> {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return gate; });
    return inner();
  };
  constexpr int kCapacity = 8, kRows = 20;
  auto writer = Writer::start(open, Options{.capacity = kCapacity, .batch_rows = 4, .batch_window = 0us});
  std::atomic<int> returned{0};
  std::thread caller([&] {
    for (int i = 0; i < kRows; ++i) {
      writer->push(row(1, i));
      ++returned;
    }
  });
  ASSERT_TRUE(
      test_support::wait_until([&] { return returned.load() == kCapacity; }, test_support::budget::kServerStart));
  // Held at the capacity: give the caller time to run past it wrongly.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(returned.load(), kCapacity);
  {
    std::lock_guard lock(m);
    gate = true;
  }
  cv.notify_all();
  caller.join();
  writer->flush();
  const auto rows = read_rows(file);
  ASSERT_EQ(rows.size(), std::size_t{kRows});
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)], std::make_pair(1, i));
  writer->stop();
}

TEST(RowWriter, AKilledWriterLosesAtMostWhatItHadNotCommitted) {
  TempDir dir;
  const fs::path file = dir / "log.db";
  constexpr int kCapacity = 64;
  int answers[2];
  ASSERT_EQ(::pipe(answers), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A caller that answers each call right after handing its row over.
    ::close(answers[0]);
    auto writer = Writer::start(opener(file), Options{.capacity = kCapacity, .batch_rows = kCapacity});
    for (int i = 0;; ++i) {
      writer->push(row(1, i));
      if (::write(answers[1], &i, sizeof i) != sizeof i) ::_exit(1);
    }
  }
  ::close(answers[1]);
  int answered = 0, seen = 0;
  while (answered < 3000 && ::read(answers[0], &seen, sizeof seen) == sizeof seen) answered = seen + 1;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  while (::read(answers[0], &seen, sizeof seen) == sizeof seen) answered = seen + 1;
  ::close(answers[0]);

  // What survived is the first rows, in order, without a gap.
  const auto rows = read_rows(file);
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], std::make_pair(1, static_cast<int>(i)));
  const int lost = answered - static_cast<int>(rows.size());
  std::printf("answered %d, on disk %zu, lost %d (bound %d)\n", answered, rows.size(), lost, kCapacity);
  EXPECT_GE(lost, 0);
  EXPECT_LE(lost, kCapacity);
}

}  // namespace
}  // namespace lorvix::row_writer
