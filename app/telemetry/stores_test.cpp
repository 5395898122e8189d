// The three stores on real SQLite files: opening with the fallback to memory,
// the retry bookkeeping of the queue, the history reader and the UTC day.
#include "app/telemetry/stores.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/telemetry/test_support.hpp"

namespace lorvix::telemetry {
namespace {

using telemetry_test::TempDir;

// The store with the broken file is the only one to lose its file; history and perf must still
// open on disk.
TEST(TelemetryStores, AQueueFileThatIsNotADatabaseFallsBackToMemoryAlone) {
  TempDir dir;
  // 4096 bytes of 'x' lack the header that every SQLite file starts with, so SQLite refuses them
  // as not a database.
  test_support::write_bytes(dir / queue::kFileName, std::string(4096, 'x'));
  ::testing::internal::CaptureStderr();
  auto opened = stores::open_all(&dir.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << opened.error();
  // rfind with position 0 is a starts-with test: the warning's prefix and the quoted path must
  // match exactly, and SQLite's own words follow.
  EXPECT_EQ(err.rfind("[telemetry] 打开队列 DB 失败（\"" + (dir / queue::kFileName).string() + "\"）：", 0), 0u)
      << err;
  EXPECT_NE(err.find("file is not a database"), std::string::npos) << err;
  // One newline means one warning, so the other two stores reported nothing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The fallback neither overwrites nor deletes the file it could not open.
  EXPECT_EQ(test_support::read_bytes(dir / queue::kFileName), std::string(4096, 'x'));

  // The other two live in their files and keep what they hold across opening.
  ASSERT_TRUE(opened->history.connection().exec(
      "INSERT INTO telemetry_history (created_at, event, properties_json) VALUES (1, 'a', '{}')"));
  // Without a column list the values go by position: day, metric, samples_json.
  ASSERT_TRUE(opened->perf.connection().exec("INSERT INTO perf_daily VALUES ('2025-01-01', 'scan', '[1]')"));
  ASSERT_TRUE(opened->queue.connection().exec("INSERT INTO telemetry_events (created_at, event_json) VALUES (1, '{}')"));
  // The first set is still open here, so rows seen through the second set can only have come from
  // the files.
  auto again = stores::open_all(&dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->history.recent(10)->size(), 1u);
  auto n = again->perf.connection().prepare("SELECT COUNT(*) FROM perf_daily");
  ASSERT_TRUE(n && n->step());
  EXPECT_EQ(n->column_int64(0), 1);
  auto journal = again->history.connection().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(journal && journal->step());
  EXPECT_EQ(journal->column_text(0), "delete");
}

TEST(TelemetryStores, WithoutADirectoryAllThreeLiveInMemory) {
  auto opened = stores::open_all(nullptr);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->queue.clear_all());
  EXPECT_TRUE(opened->history.recent(1)->empty());
}

struct QueueRetry : ::testing::Test {
  // Each TEST_F builds its own fixture and so starts with an empty queue in memory.
  queue::Queue q = *queue::Queue::open_in_memory();

  void add(std::int64_t id, int attempts) {
    auto stmt = q.connection().prepare(
        "INSERT INTO telemetry_events (id, created_at, event_json, attempts) VALUES (?, 0, '{}', ?)");
    ASSERT_TRUE(stmt && stmt->bind_all(id, attempts) && stmt->run());
  }
  std::map<std::int64_t, std::int64_t> attempts() {
    std::map<std::int64_t, std::int64_t> out;
    auto stmt = q.connection().prepare("SELECT id, attempts FROM telemetry_events");
    while (stmt->step().value() == sqlite::Step::row) out[stmt->column_int64(0)] = stmt->column_int64(1);
    return out;
  }
};

TEST_F(QueueRetry, FailedAttemptsCountAndTheThirdDropsEveryRowThatReachedIt) {
  add(5, 1);
  add(7, 0);
  add(9, 2);
  add(11, 3);  // not in the batch, but at the limit
  const std::int64_t batch[] = {5, 9};
  // Row 5 goes from 1 to 2 and stays, row 9 goes from 2 to 3 and is dropped, row 11 is dropped for
  // already being at 3, and row 7 is untouched.
  ASSERT_TRUE(q.increment_retry(batch));
  EXPECT_EQ(attempts(), (std::map<std::int64_t, std::int64_t>{{5, 2}, {7, 0}}));

  const std::int64_t sent[] = {5};
  ASSERT_TRUE(q.mark_sent(sent));
  EXPECT_EQ(attempts(), (std::map<std::int64_t, std::int64_t>{{7, 0}}));
}

TEST_F(QueueRetry, EmptyBatchesDoNotTouchTheDatabase) {
  // With the table gone, a statement on it fails, so success below shows that an empty batch
  // returns before running one.
  ASSERT_TRUE(q.connection().exec("DROP TABLE telemetry_events"));
  EXPECT_TRUE(q.increment_retry({}));
  EXPECT_TRUE(q.mark_sent({}));
  // The counter-check: a batch of one id does reach the database and reports the missing table.
  const std::int64_t one[] = {1};
  auto r = q.increment_retry(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no such table: telemetry_events");
}

TEST(TelemetryHistory, RecentReadsNewestFirstWithUnreadablePropertiesAsNull) {
  auto h = *history::History::open_in_memory();
  // Inserted out of time order, so the order read back must come from created_at; 'old' is the
  // first row and gets id 1.
  ASSERT_TRUE(h.connection().exec(
      "INSERT INTO telemetry_history (created_at, event, properties_json) VALUES "
      "(100, 'old', '{\"a\":1}'), (300, 'new', 'not json'), (200, 'mid', '{}'), (200, 'mid2', '{}')"));
  // A limit of 0 means no rows, not "no limit".
  EXPECT_TRUE(h.recent(0)->empty());
  auto rows = h.recent(10);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].event, "new");
  EXPECT_TRUE((*rows)[0].properties.is_null());
  // Comparing the dumped text also pins the order of the keys.
  EXPECT_EQ(history::to_json_value((*rows)[3]).dump(),
            R"({"id":1,"created_at":100,"event":"old","properties":{"a":1}})");
  std::set<std::string> middle{(*rows)[1].event, (*rows)[2].event};  // same time: SQLite's order
  EXPECT_EQ(middle, (std::set<std::string>{"mid", "mid2"}));
  // 2^63 is one more than SQLite's largest integer. It must fail, because wrapped to a negative
  // number it would make LIMIT unlimited.
  EXPECT_FALSE(h.recent(std::uint64_t{1} << 63));
}

TEST(TelemetryPerfDaily, TheDayIsTheUtcDate) {
  // 05:00 on 1 March 2024 eight hours east of UTC is still 29 February in UTC.
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // 1709240400 s is 19782 whole days and 75600 s, which is 21:00 UTC on 29 February.
  EXPECT_EQ(perf_daily::PerfDaily::day_of(1709240400000), "2024-02-29");
  EXPECT_EQ(perf_daily::PerfDaily::day_of(0), "1970-01-01");
  // The date itself changes from day to day, so only the length of YYYY-MM-DD is checked.
  EXPECT_EQ(perf_daily::PerfDaily::today_utc().size(), 10u);
}

}  // namespace
}  // namespace lorvix::telemetry
