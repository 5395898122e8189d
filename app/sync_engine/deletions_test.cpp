// Confirmed deletions against the fake: what counts as a local deletion,
// the breaker's windows and both stored forms, tombstone reports in batches
// with one failing, and the purge 30 days after confirmation on a moved
// clock.
#include "app/sync_engine/deletions.hpp"

#include <gtest/gtest.h>

#include "app/sync_engine/now.hpp"
#include "app/sync_engine/push.hpp"
#include "app/sync_engine/test_env.hpp"

namespace lorvix::cloud_sync::engine_test {
namespace {

using deletions::DeletionBreakerState;
using testing::Fault;
using testing::Op;

constexpr std::int64_t kDay = 86400;

// Fixture that keeps one database open for a whole test, against the service's fake. Members are
// initialised in the order they are declared, so `now` has to stay below `clock`: it takes its
// first value from the held clock. The tests compare stored times with `now` exactly, which works
// only while the two move together.
class Deletions : public SyncEnv {
 protected:
  // `n` synced questions q0000… with files.
  void synced(std::size_t n) {
    // The zero padding makes byte order equal to number order, so q0002 sorts before q0010.
    for (std::size_t i = 0; i < n; ++i) add(fmt::format("q{:04}", i));
    // The push is what gives the questions their sync_state rows. Without such a row a missing
    // file does not count as a deletion.
    auto s = push::push_library(api, uuid, *device, root, db);
    ASSERT_TRUE(s) << s.error().to_string();
  }
  // Takes the whole folder away, placeholder files included. A test that wants only the source
  // gone removes item(id) instead.
  void remove(std::string_view id) { fs::remove_all(root / "items" / (std::string(id) + ".q")); }
  // An error is recorded as a test failure and an empty result comes back, so the checks after it
  // still run.
  deletions::ConfirmDeletionsResult confirm(std::vector<std::string> ids) {
    auto r = deletions::confirm_deletions(api, uuid, *device, db, root, ids);
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? *r : deletions::ConfirmDeletionsResult{};
  }
  // None means either that nothing is stored or that the stored text could not be read as a
  // breaker state.
  std::optional<DeletionBreakerState> stored() {
    auto v = db.meta_get(deletions::kBreakerKey).value();
    return v ? deletions::parse_breaker_state(*v) : std::nullopt;
  }
  std::vector<std::string> deleted_ids() {
    std::vector<std::string> out;
    auto found = deletions::detect_local_deletions(db, root);
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    if (found)
      for (auto& d : *found) out.push_back(d.local_qid);
    return out;
  }

  // The sync clock held still, moved on by pass().
  os::testing::ManualClock clock;
  std::int64_t now = sync_now();
  // Moves the clock and its copy by the same amount. Advancing `clock` alone would make the
  // expected window times wrong.
  void pass(std::int64_t secs) {
    clock.advance(std::chrono::seconds(secs));
    now += secs;
  }
  db::SyncDb db = open();
};

TEST_F(Deletions, OnlyAMissingFileWithoutPlaceholderOrTombstoneIsADeletion) {
  synced(3);
  // Three cases: q0000 loses its folder, q0001 loses its source but gains an iCloud placeholder,
  // and q0002 is left whole.
  remove("q0000");
  fs::remove(item("q0001"));
  write_bytes(root / "items" / "q0001.q" / ".source.lrq.icloud", "evicted");
  EXPECT_EQ(deleted_ids(), std::vector<std::string>{"q0000"});
  // q0002 still has its file and "nobody" was never synced, so one of the three ids is confirmed.
  // That one passes the breaker although it is a third of the library.
  auto r = confirm({"q0000", "q0002", "nobody"});
  EXPECT_EQ(r.confirmed, 1u);
  EXPECT_TRUE(deletions::detect_local_deletions(db, root)->empty());
  // The same confirm call also reported the deletion to the service.
  EXPECT_TRUE(fake.question(uuid, "q0000")->deleted);
  EXPECT_EQ(nlohmann::ordered_json(deletions::to_json(confirm({"q0000"}))).dump(),
            R"({"confirmed":0,"failed":[],"refused":false,"refusedCount":0})")
      << "a confirmed deletion is not found again";
}

// Baseline 20: 5 % is one question, so only single deletions pass, and only
// the first within a window.
TEST_F(Deletions, TheBreakerCountsDeletionsWithinItsWindow) {
  synced(20);
  for (auto id : {"q0000", "q0001", "q0002"}) remove(id);

  // Two of 20 is 200 > 100 in the breaker's terms (count times 100 against baseline times 5), so
  // the whole request is refused and not cut down to one.
  auto refused = confirm({"q0000", "q0001"});
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.refused_count, 2u);
  EXPECT_EQ(stored(), (DeletionBreakerState{now, 20, 0})) << "a refusal at a window's start stores it";
  // A refusal leaves the sync_state rows alone, so both questions can be confirmed later.
  EXPECT_EQ(db.all_states()->size(), 20u);

  pass(kDay);
  // 0 + 1 of 20 is 100 against 100; reaching the limit exactly still passes.
  auto one = confirm({"q0000"});
  EXPECT_EQ(one.confirmed, 1u);
  EXPECT_EQ(stored(), (DeletionBreakerState{now - kDay, 20, 1}));

  pass(kDay);
  // The window already holds one, so 1 + 1 makes 200 > 100, although this request by itself is a
  // single deletion.
  EXPECT_TRUE(confirm({"q0001"}).refused);
  EXPECT_EQ(stored(), (DeletionBreakerState{now - 2 * kDay, 20, 1})) << "a refusal in a running window changes nothing";

  pass(6 * kDay);  // the window has run out: a new one, with today's baseline
  // Eight days have passed since the window began. The baseline is now 19 because q0000 has left
  // the synced questions, and one deletion passes although 100 > 95.
  auto next = confirm({"q0001"});
  EXPECT_EQ(next.confirmed, 1u);
  EXPECT_EQ(stored(), (DeletionBreakerState{now, 19, 1}));
}

TEST_F(Deletions, BothStoredFormsAreReadAndABadOneStartsOver) {
  synced(100);
  for (int i = 0; i < 6; ++i) remove(fmt::format("q{:04}", i));
  // The array form holds the start, the baseline and the count, in that order.
  ASSERT_TRUE(db.meta_set(deletions::kBreakerKey, fmt::format("[{},100,4]", now - kDay)));
  EXPECT_EQ(confirm({"q0000"}).confirmed, 1u) << "4 + 1 of 100 is 5 %";
  EXPECT_EQ(stored(), (DeletionBreakerState{now - kDay, 100, 5}));
  // The object form is read with its keys in another order and with a key that is not known.
  ASSERT_TRUE(db.meta_set(deletions::kBreakerKey,
                          fmt::format(R"({{"confirmed_count":5,"extra":true,"baseline_total":100,"window_started_at":{}}})",
                                      now - kDay)));
  EXPECT_TRUE(confirm({"q0001"}).refused) << "the sixth is refused (600 > 500)";

  // Text that cannot be read counts as no window at all: the count starts again from zero, with a
  // baseline of 99 now that q0000 is gone.
  ASSERT_TRUE(db.meta_set(deletions::kBreakerKey, "not json"));
  EXPECT_EQ(confirm({"q0001"}).confirmed, 1u);
  EXPECT_EQ(stored(), (DeletionBreakerState{now, 99, 1}));
  // Whichever form was read, the object form is written back, with its keys in this order.
  EXPECT_EQ(db.meta_get(deletions::kBreakerKey).value(),
            fmt::format(R"({{"window_started_at":{},"baseline_total":99,"confirmed_count":1}})", now));
}

// 450 pending tombstones go in requests of 200, 200 and 50; the failed middle
// batch stays pending and is listed, and the next push reports it.
TEST_F(Deletions, TombstonesAreReportedInBatchesOfTwoHundred) {
  synced(1);
  for (int i = 0; i < 450; ++i) {
    // The times rise by one second per row, so the oldest-first order equals the number order and
    // the second batch begins at gone200. The last column, 0, marks the row as not yet reported.
    auto st = db.connection().prepare("INSERT INTO sync_tombstone VALUES (?1, ?2, ?3, 'device-a', 0)");
    ASSERT_TRUE(st && st->bind_all(fmt::format("c{}", i), fmt::format("gone{:03}", i), now - 1000 + i) && st->run());
  }
  // Faults are used up one per request: the empty one lets the first batch through and the second
  // one fails the middle batch.
  fake.fault(Op::delete_questions, Fault{});
  fake.fault(Op::delete_questions, Fault::answer(500, "down"));
  auto r = deletions::push_pending_tombstones_with_details(api, uuid, *device, db);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto sent = fake.requests(Op::delete_questions);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(sent[2].body)["localQids"].size(), 50u);
  EXPECT_EQ(nlohmann::json::parse(sent[1].body)["localQids"][0], "gone200") << "oldest first";
  // `pending` counts what was waiting before anything was sent, not the 200 that remain
  // afterwards.
  EXPECT_EQ(r->pending, 450u);
  ASSERT_EQ(r->failed.size(), 200u);
  EXPECT_EQ(r->failed[0].local_qid, "gone200");
  EXPECT_NE(r->failed[0].reason.find("E-EXT-SYNC-HTTP"), std::string::npos) << r->failed[0].reason;
  EXPECT_EQ(db.pending_tombstones()->size(), 200u);

  auto s = push::push_library(api, uuid, *device, root, db);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->deleted_pushed, 200u);
  EXPECT_TRUE(db.pending_tombstones()->empty());
}

TEST_F(Deletions, OldReportedTombstonesArePurgedByAPush) {
  synced(3);
  remove("q0000");
  // The deletion is confirmed here, but its report fails, so it is listed under failed and its
  // tombstone stays pending.
  fake.fault(Op::delete_questions, Fault::answer(500, "down"));
  auto first = confirm({"q0000"});
  EXPECT_EQ(first.confirmed, 0u);
  ASSERT_EQ(first.failed.size(), 1u);
  // This folder is removed but its deletion is never confirmed, so the pushes below must not
  // report it.
  remove("q0001");
  pass(31 * kDay);
  ASSERT_TRUE(db.connection().exec("UPDATE sync_tombstone SET deleted_at = 0"))
      << "a pending tombstone is never purged, however old";
  ASSERT_TRUE(deletions::gc_tombstones(db));
  EXPECT_EQ(db.pending_tombstones()->size(), 1u);

  // Reported now, 31 days after its confirmation: purged by the same push.
  auto s = push::push_library(api, uuid, *device, root, db);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->deleted_pushed, 1u);
  // Counts the rows themselves, since pending_tombstones would also be empty if the row had merely
  // been marked as reported.
  auto count = db.connection().prepare("SELECT count(*) FROM sync_tombstone");
  ASSERT_TRUE(count && count->step());
  EXPECT_EQ(count->column_int64(0), 0);
  // q0001 still waits for a confirmation, while the purge has not made q0000 show up as a deletion
  // again.
  EXPECT_EQ(deleted_ids(), std::vector<std::string>{"q0001"});
}

}  // namespace
}  // namespace lorvix::cloud_sync::engine_test
