// The question push against the stateful fake over loopback, on real
// library folders and sync databases: the batch and bundle paths and their
// cuts, the manifest rebuild on a fresh device, answers that account for
// fewer questions than sent, a file edited while the service holds the
// push, a bundle failing after an accepted one, and a manifest cursor that
// does not move.
#include "app/sync_engine/push.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "app/sync_engine/test_env.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/cloud_sync/sync_error.hpp"
#include "app/logging/sink.hpp"

namespace lorvix::cloud_sync::engine_test {
namespace {

using testing::Fault;
using testing::Op;

TEST(BundleCuts, ByCountAndBySize) {
  struct Case {
    std::vector<std::uint64_t> lengths;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
  };
  // The 450 small items show that kPushBatch plays no part in the cut. The 1001 items total only
  // 100,100 bytes, so that cut comes from the item count alone.
  const std::vector<Case> cases = {
      {std::vector<std::uint64_t>(450, 100), {{0, 450}}},
      {std::vector<std::uint64_t>(1001, 100), {{0, 1000}, {1000, 1001}}},
      {{2'000'000, 1'500'000, 1}, {{0, 2}, {2, 3}}},  // exactly the limit still fits
      {{10, 3'600'000, 10}, {{0, 1}, {1, 2}, {2, 3}}},  // an oversized item stands alone
      {{3'600'000}, {{0, 1}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(push::cut_bundles(c.lengths), c.chunks) << c.lengths.size();

  // The items measured are the text sent: the same bytes as the whole request written at once.
  const api::BundleRequest request{
      .device_id = "设备\"1",
      .questions = {{"q1", "a\r\n\t\"引号\" \\ \x01\x1f\x7f\b\f 😀 $x^2$", nlohmann::json{{"k", {1, 2}}, {"a", "\n"}}},
                    {"q\\2", "", nlohmann::json::object()}}};
  std::vector<std::string> items;
  for (const auto& q : request.questions) {
    items.push_back(api::compact_text(q));
    // push_bundles measures these strings and sends them as they are, so they must match the
    // ordinary JSON writer byte for byte. The sample text mixes quotes, backslashes, control
    // characters and an emoji because escaping is where two writers could differ.
    EXPECT_EQ(items.back(), api::to_json(q).dump());
  }
  // The byte 0xff cannot occur in UTF-8. push_bundles catches this exception and puts an empty
  // item in its place.
  EXPECT_THROW((void)api::compact_text({"q", "bad \xff", {}}), nlohmann::json::exception);
  EXPECT_EQ(api::bundle_body(request.device_id, items), api::to_json(request).dump());
}

// Gives each test its own library, fake service and database. run() hands back the raw result for
// tests that expect an error. ok() reports an error as a test failure and returns a zero summary,
// so the checks after it still run.
class Push : public SyncEnv {
 protected:
  // Ids are padded to four digits, so that sorting them as text matches their number. The text
  // depends only on the index: a second call with a larger n rewrites the earlier files unchanged
  // and adds just the new ones.
  void add_many(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) add(fmt::format("q{:04}", i), fmt::format("第 {} 题", i));
  }
  Result<push::PushSummary, AppError> run() { return push::push_library(api, uuid, *device, root, db); }
  push::PushSummary ok() {
    auto s = run();
    if (!s) ADD_FAILURE() << s.error().to_string();
    return s ? *s : push::PushSummary{};
  }
  std::size_t sent(Op op) const { return fake.requests(op).size(); }
  // Every scanned question has exactly one row, naming its current file's hash.
  void expect_rows_match_files() {
    // Rows and questions are compared index by index, which relies on both lists coming in the
    // same order.
    auto scan = detect::scan_library(root).value();
    auto rows = db.all_states().value();
    ASSERT_EQ(rows.size(), scan.questions.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].local_qid, scan.questions[i].local_qid);
      EXPECT_EQ(rows[i].base_hash, scan.questions[i].hash) << rows[i].local_qid;
    }
  }

  // Initialized after the SyncEnv constructor has run, so the library's uuid is already set when
  // the database is opened.
  db::SyncDb db = open();
};

TEST_F(Push, UpToTwoHundredChangesGoInPushRequests) {
  add_many(200);
  auto s = ok();
  EXPECT_EQ(sent(Op::push), 1u);
  EXPECT_EQ(sent(Op::bundle), 0u);
  EXPECT_EQ(sent(Op::manifest), 1u) << "a device without rows asks the manifest first";
  EXPECT_EQ(s.pushed, 200u);
  EXPECT_EQ(s.created, 200u);
  EXPECT_EQ(s.rev, fake.library_rev(uuid));
  expect_rows_match_files();
  const auto q = fake.question(uuid, "q0007").value();
  const auto row = db.get_state("q0007").value().value();
  EXPECT_EQ(row.cloud_uuid, q.question_id);
  EXPECT_EQ(row.base_rev, q.rev);
  // The base text is stored under the question id from the answer, not under the local id.
  EXPECT_EQ(db.get_base(q.question_id).value(), read_bytes(item("q0007")));
  EXPECT_EQ(q.meta, detect::meta_to_json(source("q0007", "第 7 题")));

  // Nothing changed: no request at all.
  fake.clear_log();
  s = ok();
  EXPECT_TRUE(fake.requests().empty());
  // `rev` is copied only from upload answers. A run that sends nothing therefore reports 0, not
  // the library's current revision.
  EXPECT_EQ(nlohmann::ordered_json(push::to_json(s)).dump(),
            R"({"pushed":0,"created":0,"updated":0,"skipped":200,"skippedWriteback":0,"rebuiltFromManifest":0,)"
            R"("unreadable":[],"hashMismatch":0,"deletedPushed":0,"rev":0,"bundled":0,"partialRejected":0})");

  // One edited file out of 200 that already have rows: the change counts as updated, not created.
  write_bytes(item("q0003"), source("q0003", "改过"));
  s = ok();
  EXPECT_EQ(s.updated, 1u);
  EXPECT_EQ(fake.question(uuid, "q0003")->source_tex, source("q0003", "改过"));
}

TEST_F(Push, MoreGoInBundlesRecordedFromTheManifest) {
  add_many(1001);
  // With 300 entries a page, 1001 questions take four pages, so the backfill has to follow the
  // cursor.
  fake.set_manifest_page_size(300);
  auto s = ok();
  const auto bundles = fake.requests(Op::bundle);
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(bundles[0].body)["questions"].size(), 1000u);
  EXPECT_EQ(nlohmann::json::parse(bundles[1].body)["questions"].size(), 1u);
  EXPECT_EQ(sent(Op::push), 0u);
  EXPECT_EQ(s.bundled, 1001u);
  // What the manifest recorded was pushed, as the rows of a push answer are.
  EXPECT_EQ(std::tie(s.pushed, s.created, s.updated, s.skipped), std::make_tuple(1001u, 1001u, 0u, 0u));
  expect_rows_match_files();
  // Bundle answers carry no question ids, so the row holds the pending form while its revision
  // already comes from the manifest.
  EXPECT_EQ(db.get_state("q0500").value()->cloud_uuid, "pending:q0500");
  EXPECT_EQ(db.get_state("q0500").value()->base_rev, fake.question(uuid, "q0500")->rev);

  // Three edits and 300 new questions make 303 changes, enough for the bundle path again. The
  // other 998 of the first 1001 are skipped.
  for (int i = 0; i < 3; ++i) add(fmt::format("q{:04}", i), "改过");
  for (int i = 0; i < 300; ++i) add(fmt::format("n{:04}", i));
  s = ok();
  EXPECT_EQ(s.bundled, 303u);
  EXPECT_EQ(std::tie(s.pushed, s.created, s.updated, s.skipped), std::make_tuple(303u, 300u, 3u, 998u));
}

TEST_F(Push, AFreshDeviceRebuildsRowsOfUnchangedQuestions) {
  add_many(5);
  ok();
  *device = "device-b";  // the same library opened on another machine
  // Reopens the database under the new device id, and the check that follows confirms that this
  // device starts without rows.
  db = open();
  ASSERT_TRUE(db.all_states()->empty());
  write_bytes(item("q0001"), source("q0001", "另一台机器上改的"));
  add("q9999");
  fake.clear_log();
  auto s = ok();
  // Of the five questions on the service, the edited q0001 no longer matches its manifest hash,
  // which leaves four to rebuild. The edited one and the new q9999 make the two that are pushed.
  EXPECT_EQ(s.rebuilt_from_manifest, 4u);
  EXPECT_EQ(s.pushed, 2u);
  const auto pushed = nlohmann::json::parse(fake.requests(Op::push).at(0).body);
  ASSERT_EQ(pushed["questions"].size(), 2u);
  EXPECT_EQ(pushed["questions"][0]["localQid"], "q0001");
  EXPECT_EQ(pushed["deviceId"], "device-b");
  EXPECT_EQ(db.get_state("q0002").value()->cloud_uuid, "pending:q0002");
  expect_rows_match_files();
}

TEST_F(Push, AnswersShortOfTheBatchAreCountedAndLogged) {
  add_many(3);
  // The fake now returns one result row for the three questions sent, so two are missing.
  fake.set_result_limit(1);
  logging::sink::ScopedCapture log;
  auto s = ok();
  EXPECT_EQ(s.pushed, 1u);
  EXPECT_EQ(s.partial_rejected, 2u);
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "warn");
  EXPECT_EQ(entries[0].msg, "云同步批次响应条数不完整");
  EXPECT_EQ(entries[0].fields,
            (nlohmann::json{{"sync_channel", "push"}, {"requested", 3}, {"returned", 1}, {"missing", 2}}));
  fake.set_result_limit(std::nullopt);
  s = ok();
  EXPECT_EQ(s.pushed, 2u) << "the questions not accounted for are sent again";
  expect_rows_match_files();
}

TEST_F(Push, AFileEditedWhileThePushIsHeldIsSentAgain) {
  add_many(3);
  // Holding the request opens a window between the scan and the write-back, in which the test can
  // edit a file.
  fake.fault(Op::push, Fault::held());
  auto running = std::async(std::launch::async, [&] { return run(); });
  // Wait until the request has reached the fake. Editing earlier could let the scan pick up the
  // new text, and no write-back would be skipped.
  ASSERT_TRUE(fake.wait_held(1));
  write_bytes(item("q0001"), source("q0001", "推送途中改的"));
  fake.release_held();
  auto s = running.get();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->pushed, 3u);
  EXPECT_EQ(s->skipped_writeback, 1u);
  // This was the first push of q0001, so skipping its write-back leaves no row at all. The next
  // run therefore sends this question and no other.
  EXPECT_FALSE(db.get_state("q0001").value());
  s = run();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pushed, 1u);
  EXPECT_EQ(fake.question(uuid, "q0001")->source_tex, source("q0001", "推送途中改的"));
  expect_rows_match_files();
}

TEST_F(Push, ASecondBundleFailingKeepsTheFirstRecorded) {
  add_many(1001);
  // Faults are used up in order: the plain one lets the first bundle through, and the 503 hits the
  // second.
  fake.fault(Op::bundle, Fault{});
  fake.fault(Op::bundle, Fault::answer(503, "busy"));
  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), kSyncHttp);
  // The run returned an error, yet the 1000 questions of the accepted bundle were recorded before
  // it did.
  EXPECT_EQ(db.all_states()->size(), 1000u);
  EXPECT_FALSE(db.get_state("q1000").value());
  auto again = ok();
  EXPECT_EQ(again.pushed, 1u) << "only the question of the failed bundle is left";
  expect_rows_match_files();
}

TEST_F(Push, AManifestCursorThatDoesNotMoveStopsTheWalk) {
  for (auto id : {"a", "b", "c"}) fake.seed_question(uuid, id, source(id));
  // Same text as the seeded "a", so its hash matches the first manifest page and the rebuild
  // writes a row before the walk fails.
  add("a");
  fake.set_manifest_page_size(1);
  fake.set_repeat_cursors(true);
  auto s = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), "E-CMD-IO");
  const std::string detail = s.error().as<error::Command>()->detail;
  EXPECT_TRUE(detail.starts_with("对账清单游标未前进（\"")) << detail;
  EXPECT_TRUE(detail.ends_with("\"），中止以避免死循环")) << detail;
  // The first request yields a cursor and the second yields the same one again, which ends the
  // walk. A third request would mean that the repeat went unnoticed.
  EXPECT_EQ(sent(Op::manifest), 2u);
  EXPECT_EQ(db.get_state("a").value()->cloud_uuid, "pending:a") << "entries before the stop stay recorded";
}

// A push killed half way, in its own process: between two write-back
// statements, and while the service holds a bundle it has applied. The next
// push completes, and every question ends with one row matching its file.
TEST_F(Push, APushKilledHalfWayIsCompletedByTheNext) {
  add_many(5);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int written = 0;
    // Kills the child once two rows are written and the third question has lost its old row but
    // not gained a new one. SIGKILL gives the process no chance to clean up. The hook is set only
    // in the child, so the parent's later pushes run without it.
    push::set_writeback_hook([&](std::string_view step) {
      if (step == "state-written") ++written;
      if (written == 2 && step == "tombstone-deleted") ::kill(::getpid(), SIGKILL);
    });
    // The child opens a database handle of its own and leaves alone the one it inherited through
    // fork.
    auto own = commands::open_db(paths(), uuid);
    if (own) (void)push::push_library(api, uuid, *device, root, *own);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the hook never fired, the child would exit normally with status 0, and this check would
  // catch it.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the push never reached the hook";
  ASSERT_EQ(db.all_states()->size(), 2u) << "the third row was deleted, not yet rewritten";
  ok();
  expect_rows_match_files();

  add_many(250);  // 245 new: the bundle path
  fake.fault(Op::bundle, Fault::held());
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = commands::open_db(paths(), uuid);
    if (own) (void)push::push_library(api, uuid, *device, root, *own);
    ::_exit(0);
  }
  // The child must be killed while it waits for the answer, after the upload but before any row is
  // written.
  ASSERT_TRUE(fake.wait_held(1));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fake.release_held();
  // The five older rows keep the state table from being empty, so there is no rebuild from the
  // manifest and all 245 questions are uploaded again.
  auto s = ok();
  EXPECT_EQ(s.bundled, 245u) << "sent again: nothing recorded it";
  expect_rows_match_files();
}

}  // namespace
}  // namespace lorvix::cloud_sync::engine_test
