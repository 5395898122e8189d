// Approval through the command table on a copy of the sample library with
// its real index, media store and event log: one candidate with images in
// both placements, the refusals that must leave the candidate in place, an
// index failure taken back whole, the plugin hook with real WAT plugins,
// and the batch approval for review with its failure records and replays.
#include "app/import/approve.hpp"

#include <cmath>
#include <fstream>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/base/sqlite.hpp"
#include "app/import/approval_fixture.hpp"
#include "app/index/write_lock.hpp"
#include "app/base/os/file_lock.hpp"
#include "app/commands/recording_sink.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/poisoned_lock.hpp"
#include "app/plugin_host/plugin_fixture.hpp"
#include "app/plugin_host/runtime.hpp"

namespace lorvix::import::approve {
namespace {

using nlohmann::json;
using test_support::read_bytes;
using test_support::write_bytes;
using testing_support::Approval;
using testing_support::question_text;
using testing_support::with_ocr;

// The picture is copied into the question's own assets folder, while the video goes to the shared
// store and leaves a `.mediaref` beside the question. Two images therefore make one store
// reference.
TEST_F(Approval, LandsWithImagesInBothPlacements) {
  stage("cand-a", question_text("imp-a1", "%% media: [fig.png, clip.mp4]\n"));
  stage_image("cand-a", "fig.png", "\x89PNG picture");
  stage_image("cand-a", "clip.mp4", "a small video");
  auto c = *store::load_candidate(root, "cand-a");
  // The hint does not hold the approval up; it only comes back as `dup_confirmed` in the answer.
  c.dup_hint = DupHint{"math-prob-001", 0.91};
  ASSERT_TRUE(store::save_candidate(root, c));

  const json out = ok("import_approve", approve("cand-a"));
  EXPECT_EQ(out, json::parse(R"({"qid":"imp-a1","file":"items/imp-a1.q/source.lrq","dup_confirmed":true,
                                 "source_type":"text-direct"})"));
  // Interactive approval writes the text byte for byte, with no `needs_review` tag or import key
  // added as review mode does.
  EXPECT_EQ(read_bytes(folder("imp-a1") / "source.lrq"), c.tex);
  EXPECT_EQ(read_bytes(folder("imp-a1") / "assets/fig.png"), "\x89PNG picture");
  EXPECT_TRUE(fs::exists(folder("imp-a1") / "assets/clip.mp4.mediaref"));
  ASSERT_EQ(refs().size(), 1u);
  EXPECT_EQ(refs()[0].question_id, "imp-a1");
  EXPECT_FALSE(fs::exists(root / store::kStagingDir / "cand-a"));
  EXPECT_NE(event_log().find(R"("detail":"imp-a1","event":"import.completed","source_type":"text-direct")"),
            std::string::npos);
  // The question is indexed: the inbox's neighbour, search, finds it.
  EXPECT_EQ(*loaded().src_file_for_qid("imp-a1"), "items/imp-a1.q/source.lrq");
}

// The table's names double as item ids. Each refusal must come before anything is written or
// removed, so that the teacher can mend the candidate and approve it again.
TEST_F(Approval, RefusalsLeaveTheCandidate) {
  struct Case {
    std::string name;
    std::string tex;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"missing-image", question_text("imp-r1", "%% media: [gone.png]\n"), "E-CMD-IMPORT-ASSET",
       "声明的附件 gone.png 在候选暂存区不存在，原候选已保留，可补齐后重试"},
      {"media-scalar", question_text("imp-r2", "%% media: fig.png\n"), "E-CMD-IMPORT-ASSET", "META media 必须是列表"},
      {"taken-id", question_text("math-prob-001"), "E-CMD-IMPORT-LINT",
       "id `math-prob-001` 已存在于题库"},
      {"reserved", question_text("pending"), "E-CMD-IMPORT-LINT",
       "id `pending` 是导入系统保留占位，不能直接入库；请为原题指定正式 id 后重试"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    stage(k.name, k.tex);
    const json e = err("import_approve", approve(k.name));
    EXPECT_EQ(e["code"], k.code);
    EXPECT_EQ(e["detail"], k.detail);
    EXPECT_TRUE(staged(k.name));
  }
  // A legacy OCR candidate whose item id is the placeholder too.
  stage("pending", question_text("pending"), "ocr");
  // The placeholder would normally be replaced by the item id, but here that is `pending` as well,
  // so the migration has nothing to offer. Its own code stays in the detail, under E-CMD-IO as the
  // answer's code.
  const json e = err("import_approve", approve("pending"));
  EXPECT_EQ(e["code"], "E-CMD-IO");
  EXPECT_EQ(e["detail"], "E-CMD-OCR-LINT: 旧生成候选的 item_id 也是保留值 `pending`，不能安全迁移；请重新拆分后再入库");
  // A candidate marked with an image error keeps its message.
  auto marked = stage("marked", question_text("imp-r5"));
  // The text declares no media and would pass by itself: the recorded image error alone refuses
  // the candidate, and its message is handed on instead of a new one.
  marked.error = InboxError{"E-CMD-IMPORT-ASSET", "图片 a.png 暂存失败", true, 1};
  ASSERT_TRUE(store::save_candidate(root, marked));
  EXPECT_EQ(err("import_approve", approve("marked"))["detail"], "图片 a.png 暂存失败");
  const std::string log = event_log();
  // One line in the event log for each refusal: the four of the table, the placeholder and the
  // marked candidate.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6);
  EXPECT_NE(log.find(R"("event":"import.failed","source_type":"text-direct")"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder("imp-r1")));
}

// A staged image that is a link, or sits in a linked folder, is refused:
// what it points at outside the library is never copied in.
TEST_F(Approval, ALinkedImageIsRefusedAndItsTargetStaysOutside) {
  test_support::TempDir outside;
  write_bytes(outside / "fig.png", "the key of someone's account");
  stage("cand-l1", question_text("imp-l1", "%% media: [fig.png]\n"));
  // This image is not declared. Staging it creates a real assets folder, so that in cand-l1 only
  // the file is a link, while in cand-l2 the folder itself is one.
  stage_image("cand-l1", "other.png", "x");
  fs::create_symlink(outside / "fig.png", root / store::kStagingDir / "cand-l1/assets/fig.png");
  stage("cand-l2", question_text("imp-l2", "%% media: [fig.png]\n"));
  fs::create_directories(root / store::kStagingDir / "cand-l2");
  fs::create_directory_symlink(outside.path(), root / store::kStagingDir / "cand-l2/assets");
  for (const char* item : {"cand-l1", "cand-l2"}) {
    SCOPED_TRACE(item);
    const json e = err("import_approve", approve(item));
    EXPECT_EQ(e["code"], "E-CMD-IMPORT-ASSET");
    EXPECT_EQ(e["detail"], "声明的附件 fig.png 不是候选暂存区内的普通文件，拒绝跟随符号链接，原候选已保留");
    EXPECT_TRUE(staged(item));
  }
  EXPECT_FALSE(fs::exists(folder("imp-l1")));
  EXPECT_FALSE(fs::exists(folder("imp-l2")));
  // Swapped in after the check, the link still leads nowhere.
  stage("cand-l3", question_text("imp-l3", "%% media: [fig.png]\n"));
  fs::create_directories(root / store::kStagingDir / "cand-l3/assets");
  fs::create_symlink(outside / "fig.png", root / store::kStagingDir / "cand-l3/assets/fig.png");
  // Called directly, past the check that prepare_approval makes, so the copy has to refuse the
  // link by itself. A check beforehand could not cover a file exchanged between the two.
  auto swapped = ingest_staged_candidate_assets(root, "cand-l3", "imp-l3", {"fig.png"});
  ASSERT_FALSE(swapped);
  EXPECT_FALSE(fs::exists(folder("imp-l3") / "assets/fig.png"));
}

// Preparing runs without the turn or the index's lock, so the candidate can change before the
// commit. The commit has to compare it with what was prepared, or it would write a text nobody
// sees in the inbox any more.
TEST_F(Approval, StaleCandidatesAreRefused) {
  stage("cand-s", question_text("imp-s1"));
  // A null hook runner skips the hook and leaves `tex` in the prepared approval empty; the
  // comparison is with the candidate as loaded.
  auto prepared = prepare_approval(root, "cand-s", nullptr);
  ASSERT_TRUE(prepared);
  stage("cand-s", question_text("imp-s1", "", "改过的题干。"));
  // One turn serves both commits: commit_approval takes it by reference and does not use it up.
  auto turn = take_approval_turn(root, os::monotonic_now());
  ASSERT_TRUE(turn);
  auto changed = commit_approval(root, "cand-s", false, false, *prepared, loaded(), *turn);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            "E-CMD-IMPORT-STALE: 候选内容在处理期间已被其他操作修改（如拆分/重新解析），请刷新收件箱后重试");
  // A candidate that is gone is told apart from a changed one by its message, under the same code.
  ASSERT_TRUE(store::remove_candidate(root, "cand-s"));
  auto gone = commit_approval(root, "cand-s", false, false, *prepared, loaded(), *turn);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "E-CMD-IMPORT-STALE: 候选在处理期间已被其他操作删除，请刷新收件箱后重试");
  EXPECT_FALSE(fs::exists(folder("imp-s1")));
}

// A note beside a candidate speaks for it only when the question it names is
// what approving the candidate writes (its id line aside); any other note is
// passed over and the candidate is approved as if it had none.
TEST_F(Approval, ANoteSpeaksOnlyForItsOwnCandidate) {
  const std::string other = read_bytes(folder("math-func-001") / "source.lrq");
  // The padding goes in before the closing brace, so the note stays valid JSON with the same `qid`
  // and `sha256` however long it gets.
  auto note = [&](std::string_view item_id, std::string_view qid, std::string_view hash, std::size_t pad = 0) {
    const std::string body = json{{"qid", qid}, {"sha256", hash}}.dump();
    ASSERT_TRUE(store::stage_candidate_artifact(root, item_id, "approval.json",
                                                body.substr(0, body.size() - 1) + std::string(pad, ' ') + "}"));
  };

  // Planted, naming another question with that file's real hash.
  stage("cand-n1", question_text("imp-n1"));
  // The hash really is that of math-func-001's file, so checking it alone would accept the note.
  // What rejects it is that the text there is not the candidate's.
  note("cand-n1", "math-func-001", sha256::hex(other));
  EXPECT_EQ(ok("import_approve", approve("cand-n1"))["qid"], "imp-n1");
  EXPECT_EQ(read_bytes(folder("imp-n1") / "source.lrq"), question_text("imp-n1"));
  EXPECT_EQ(read_bytes(folder("math-func-001") / "source.lrq"), other);

  // Its own, left by a kill after its question took a new id: finished.
  stage("cand-n2", question_text("imp-n2"));
  cut_short("cand-n2", "imp-n2b", commands::replace_meta_id(question_text("imp-n2"), "imp-n2b"));
  // Reassigning is asked for, yet the answer is the id the note names and not a further one: the
  // question already written is finished, and no second one is made under imp-n2 or a new id.
  EXPECT_EQ(ok("import_approve", approve("cand-n2", true))["qid"], "imp-n2b");
  EXPECT_EQ(*loaded().src_file_for_qid("imp-n2b"), "items/imp-n2b.q/source.lrq");
  EXPECT_FALSE(fs::exists(folder("imp-n2")));
  EXPECT_FALSE(staged("cand-n2"));

  // Edited by the teacher since: the edit goes in, never a success over it.
  stage("cand-n3", question_text("imp-n3"));
  cut_short("cand-n3", "imp-n3", question_text("imp-n3"));
  const std::string edited = question_text("imp-n3", "", "改过的题干。");
  ok("import_update_pending", json{{"libPath", root.string()}, {"itemId", "cand-n3"}, {"tex", edited}});
  // The edit no longer fits the note, so the note is passed over and the approval runs as a new
  // one. It then meets its own earlier question, which holds the id imp-n3.
  EXPECT_EQ(err("import_approve", approve("cand-n3"))["code"], "E-CMD-IMPORT-LINT");
  EXPECT_TRUE(staged("cand-n3"));
  // With a new id the edited text goes in as a question of its own, and the id line is its only
  // change.
  const std::string qid = ok("import_approve", approve("cand-n3", true))["qid"];
  EXPECT_EQ(read_bytes(folder(qid) / "source.lrq"), commands::replace_meta_id(edited, qid));

  // Past a few KiB a note is not read, whatever it says.
  stage("cand-n4", question_text("imp-n4"));
  cut_short("cand-n4", "imp-n4", question_text("imp-n4"));
  // The id and the hash are those of the question really written, so the size alone (65,536
  // spaces) makes the note count for nothing. The approval then fails on the taken id as in the
  // case before.
  note("cand-n4", "imp-n4", sha256::hex(question_text("imp-n4")), 64 * 1024);
  EXPECT_EQ(err("import_approve", approve("cand-n4"))["code"], "E-CMD-IMPORT-LINT");
  EXPECT_TRUE(staged("cand-n4"));
}

// Another writer holding the index is neither a failed disk nor a bad text:
// the approvals answer the index's own "locked" and take their work back.
TEST_F(Approval, AnIndexAnotherWriterHoldsAnswersLocked) {
  // This question has to be in the library before the lock is taken, because completing a review
  // is the third way of writing the index that is tried below.
  stage("ocr-c", question_text("rev-c"), "ocr", 0.9);
  ASSERT_EQ(ok("inbox_batch_approve_for_review", batch({"ocr-c"}))["succeeded"].size(), 1u);
  const std::string reviewed = read_bytes(folder("rev-c") / "source.lrq");
  stage("cand-b1", question_text("imp-b1"));
  stage("ocr-b2", question_text("rev-b2"), "ocr", 0.9);
  stage("cand-b3", question_text("imp-b3"));
  cut_short("cand-b3", "imp-b3", question_text("imp-b3"));

  // Each refused write waits this long first, and the test makes four of them.
  ASSERT_TRUE(loaded().conn().exec("PRAGMA busy_timeout=50"));  // 5 s by default
  auto other = sqlite::Connection::open((root / ".index/lib.db").string());
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. The window's
  // connection can then not write until the ROLLBACK below, and gets "database is locked".
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  // The whole answer is compared, not just its code: a busy index is reported as a `locked` file
  // event. Only the word for the step differs, since completing a review indexes the question
  // again.
  const auto locked = [](std::string_view rel, std::string_view step = "索引") {
    return json{{"kind", "fileEvent"}, {"event", "locked"}, {"path", ""}, {"code", "E-FILE-LOCKED"},
                {"severity", "error"}, {"detail", fmt::format("{} {} 失败：database is locked", step, rel)}};
  };
  EXPECT_EQ(err("import_approve", approve("cand-b1")), locked("items/imp-b1.q/source.lrq"));
  // Its question was already written, and only the index entry and the clean-up are left to do.
  // Finishing it needs the index as much as a new approval does.
  EXPECT_EQ(err("import_approve", approve("cand-b3")), locked("items/imp-b3.q/source.lrq"));
  const json out = ok("inbox_batch_approve_for_review", batch({"ocr-b2"}));
  // In a batch the failure is a text that begins with its code, while the candidate's record keeps
  // the code in a field of its own.
  EXPECT_EQ(out["failed"][0]["error"], "E-FILE-LOCKED: 索引 items/rev-b2.q/source.lrq 失败：database is locked");
  EXPECT_EQ(store::load_candidate(root, "ocr-b2")->error->code, "E-FILE-LOCKED");
  const json review = {{"libPath", root.string()}, {"questionId", "rev-c"}, {"editedTex", reviewed}};
  EXPECT_EQ(err("inbox_complete_review", review), locked("items/rev-c.q/source.lrq", "重新索引"));
  // The text sent still carries the review tag, which the completion takes out before it writes.
  // Finding the tagged bytes again shows that the old file was put back, not merely left with
  // equal content.
  EXPECT_EQ(read_bytes(folder("rev-c") / "source.lrq"), reviewed);
  EXPECT_FALSE(fs::exists(folder("imp-b1")));
  EXPECT_FALSE(fs::exists(folder("rev-b2")));

  // Once the lock is gone the same requests succeed, so the refusals left nothing behind that
  // stands in the way, such as a taken id or a lost candidate.
  ASSERT_TRUE(other->exec("ROLLBACK"));
  for (const char* item : {"cand-b1", "cand-b3"}) EXPECT_TRUE(ok("import_approve", approve(item)).is_object()) << item;
  EXPECT_EQ(ok("inbox_batch_approve_for_review", batch({"ocr-b2"}))["succeeded"].size(), 1u);
  ok("inbox_complete_review", review);
}

// Another process holding the library's approval lock and doing nothing
// more, as a suspended one does; it lets go when dropped.
std::unique_ptr<test_support::ChildProcess> another_process_approving(const fs::path& root) {
  const fs::path lock = root / ".index" / "approval.lock";
  auto holder = std::make_unique<test_support::ChildProcess>(
      "flock", std::vector<std::string>{"-x", lock.string(), "sleep", "600"}, test_support::ChildProcess::Options{});
  // The child needs a moment to start and lock the file. The test tries the lock itself until that
  // is refused, which shows that another process has it.
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        auto mine = os::FileLock::open(lock);
        // A lock file that cannot be opened counts as free, so the loop tries again instead of
        // ending early.
        auto taken = mine ? mine->try_lock() : os::IoResult<bool>(true);
        return taken && !*taken;
      },
      test_support::budget::kServerStart));
  return holder;
}

// Another process approving in the library (here one that holds the
// approval lock and does nothing more, as a suspended one does) is waited
// for a while only, and never with the window's index held: the listing and
// a save sent beside the waiting approval answer at once, and the approval,
// once the wait is over, answers that another process approves here.
TEST_F(Approval, AnotherProcessApprovingIsWaitedForAWhileWithoutTheIndex) {
  stage("cand-w1", question_text("imp-w1"));
  stage("ocr-w2", question_text("rev-w2"), "ocr", 0.9);
  const auto hold = [&] { return another_process_approving(root); };
  // A failed try_lock means a command is inside the import gate. It is the sign that the approval
  // has started, without which the listing could run before there is anything to wait behind.
  const auto gate_held = [&] { return !states.find<ImportGate>()->mutex.try_lock(); };
  // An added comment line makes the save visible in the file afterwards.
  const std::string saved = read_bytes(root / "items/math-func-001.q/source.lrq") + "% 改过\n";
  const json save = {{"libPath", root.string()}, {"id", "math-func-001"}, {"content", saved}};

  auto holder = hold();
  // Long enough that the approval does not give up while the listing and the save are timed.
  set_approval_wait(test_support::budget::kServerStart);
  auto approval = std::async(std::launch::async, [&] { return call("import_approve", approve("cand-w1")); });
  ASSERT_TRUE(test_support::wait_until(gate_held, test_support::budget::kServerStart));
  auto listing = std::async(std::launch::async, [&] { return call("inbox_list", json{{"libPath", root.string()}}); });
  auto saving = std::async(std::launch::async, [&] { return call("save_question", save); });
  // The three findings are only noted here and checked after the holder is gone. If one of the
  // calls did hang on the approval, checking first would leave the test waiting on it.
  const bool listed = listing.wait_for(test_support::budget::kServerStart) == std::future_status::ready;
  const bool answered = saving.wait_for(test_support::budget::kServerStart) == std::future_status::ready;
  // Asked last: the approval still waits after the other two have answered, so they did not get
  // through because it had already ended.
  const bool waiting = approval.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  holder.reset();  // the other process ends: the waiting approval goes on
  EXPECT_TRUE(listed) << "the listing waited for the approval";
  EXPECT_TRUE(answered) << "the save waited for the approval";
  EXPECT_TRUE(waiting) << "the approval did not wait for the other process";
  EXPECT_TRUE(listing.get());
  EXPECT_TRUE(saving.get());
  EXPECT_TRUE(approval.get());
  EXPECT_EQ(read_bytes(root / "items/math-func-001.q/source.lrq"), saved);

  // Still held once the wait is over: a refusal with its code, nothing written.
  stage("cand-w3", question_text("imp-w3"));
  holder = hold();
  set_approval_wait(std::chrono::milliseconds(100));
  // The single approval and the review batch both take the turn, and both must give up with the
  // same answer.
  for (const auto& [name, args] : {std::pair{"import_approve", approve("cand-w3")},
                                   std::pair{"inbox_batch_approve_for_review", batch({"ocr-w2"})}}) {
    SCOPED_TRACE(name);
    auto refused = std::async(std::launch::async, [&] { return call(name, args); });
    ASSERT_EQ(refused.wait_for(test_support::budget::kServerStart), std::future_status::ready);
    // The holder goes only after the refusal is in, so the refusal comes from the wait running out
    // and not from a lock set free. It is taken anew at the end of the round for the next command.
    holder.reset();
    auto r = refused.get();
    ASSERT_FALSE(r) << r->dump();
    const json e = r.error().payload();
    EXPECT_EQ(e["code"], "E-CMD-IMPORT-BUSY");
    EXPECT_EQ(e["messageKey"], "errors.cmd.approvalBusy");
    EXPECT_EQ(e["detail"], "另一个 Lorvix 进程正在这个题库里入库，等它完成后再试");
    holder = hold();
  }
  holder.reset();
  // The wait is a setting of the whole process, so it is put back for the tests that follow.
  set_approval_wait(kApprovalWait);
  EXPECT_TRUE(staged("cand-w3"));
  EXPECT_TRUE(staged("ocr-w2"));
  // The batch is refused as a whole before its first item, so no failed attempt is recorded on the
  // candidate.
  EXPECT_FALSE(store::load_candidate(root, "ocr-w2")->error);
  EXPECT_FALSE(fs::exists(folder("imp-w3")));
  EXPECT_FALSE(fs::exists(folder("rev-w2")));
}

// Approvals asked for together while another process approves queue behind
// one another in this process; each answers busy one wait after it was
// asked, not one wait after the approval before it gave up.
TEST_F(Approval, ApprovalsQueuedBehindAWaitingOneAnswerOneWaitAfterTheirAsk) {
  using namespace std::chrono;
  const auto holder = another_process_approving(root);
  // A second is long beside the work of an approval, so the times below separate clearly: about
  // 1000 ms when the wait counts from the ask, 2000 ms already for the second in the queue if it
  // counted from its turn. The limit of 1500 ms lies between.
  constexpr milliseconds kWait{1000};
  set_approval_wait(kWait);
  const std::vector<std::pair<std::string, json>> asked = {
      {"import_approve", approve("cand-q1")}, {"import_approve", approve("cand-q2")},
      {"inbox_batch_approve_for_review", batch({"ocr-q3"})}, {"import_approve_batch", batch({"cand-q4"})}};
  stage("cand-q1", question_text("imp-q1"));
  stage("cand-q2", question_text("imp-q2"));
  stage("ocr-q3", question_text("rev-q3"), "ocr", 0.9);
  stage("cand-q4", question_text("imp-q4"));
  std::vector<std::future<std::pair<std::string, milliseconds>>> answers;
  // The name and the arguments are copied into each task, which outlives the round of the loop
  // that started it.
  for (const auto& [name, args] : asked)
    answers.push_back(std::async(std::launch::async, [&, name = name, args = args] {
      // Taken inside the task right before the call, so that a late start of the thread does not
      // count as waiting.
      const auto start = steady_clock::now();
      auto r = call(name, args);
      const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
      return std::pair{r ? std::string("answered") : std::string(r.error().payload()["code"]), took};
    }));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(asked[i].first);
    const auto [code, took] = answers[i].get();
    EXPECT_EQ(code, "E-CMD-IMPORT-BUSY");
    // Each queued one would add a wait of its own: the fourth would take four.
    EXPECT_LT(took, kWait * 3 / 2) << took.count() << " ms";
  }
  set_approval_wait(kApprovalWait);
  for (const char* item : {"cand-q1", "cand-q2", "ocr-q3", "cand-q4"}) EXPECT_TRUE(staged(item)) << item;
}

// Hands every event on, and the progress ones to `heard` first.
class Relay final : public ::lorvix::commands::EventSink {
 public:
  // `heard` runs inside emit, before the event is recorded and before the batch goes on. What it
  // does therefore falls between two steps of the batch, which is how a test can stop it at a
  // known place.
  Relay(::lorvix::testing::RecordingSink& to, std::function<void(const nlohmann::ordered_json&)> heard)
      : to_(to), heard_(std::move(heard)) {}
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    if (event == "import://progress") heard_(payload);
    to_.emit(event, std::move(payload));
  }

 private:
  ::lorvix::testing::RecordingSink& to_;
  std::function<void(const nlohmann::ordered_json&)> heard_;
};

// The batch of 导入所选: each candidate ends as import_approve would end it,
// in the order given, step by step with a word after each.
class ApprovalBatch : public Approval {
 protected:
  // Calls the command directly, where the other tests go through the fixture's helpers, so that a
  // test can put a sink of its own in place. Without one the events go to the recording sink.
  Result<json, ::lorvix::commands::Failure> run(const std::vector<std::string>& ids,
                                               std::shared_ptr<::lorvix::commands::EventSink> to = nullptr) {
    ::lorvix::commands::AppHandle app{states, to ? to : sink};
    return registry.invoke("import_approve_batch", ::lorvix::commands::Payload{batch(ids)}, app);
  }
  // (status, count) of the batch's progress events.
  std::vector<std::pair<std::string, int>> progress() {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : sink->events()) {
      // Other events of the command are passed over; every progress event must name the approval
      // as its source and its stage.
      if (e.name != "import://progress") continue;
      EXPECT_EQ(e.payload["sourceType"], "approval");
      EXPECT_EQ(e.payload["stage"], "approving");
      out.emplace_back(e.payload["status"], e.payload["candidateCount"]);
    }
    return out;
  }
  std::shared_ptr<::lorvix::testing::RecordingSink> sink = std::make_shared<::lorvix::testing::RecordingSink>();
};

TEST_F(ApprovalBatch, EachCandidateEndsAsItsOwnApprovalEndsIt) {
  stage("bat-img", question_text("bat-i1", "%% media: [fig.png]\n"));
  stage_image("bat-img", "fig.png", "\x89PNG picture");
  // math-prob-001 is a question of the sample library, so this candidate fails on its id, while
  // the next one has a free id and fails on its content.
  stage("bat-taken", question_text("math-prob-001"));
  stage("bat-lint", question_text("bat-l1", "%% type: 单选题\n", "\\begin{choices}\n\\item 甲\n\\end{choices}"));
  stage("bat-cut", question_text("bat-c1"));
  cut_short("bat-cut", "bat-c1", question_text("bat-c1"));
  stage("bat-plain", question_text("bat-p1"));
  // bat-gone is never staged. The three failures stand among the candidates that succeed, so that
  // a failure that ended the step early or upset the order would show.
  std::vector<std::string> ids = {"bat-img", "bat-taken", "bat-lint", "bat-gone", "bat-cut", "bat-plain"};
  // The lint and store failures say what import_approve says.
  stage("one-lint", store::load_candidate(root, "bat-lint")->tex);
  // The expected text is taken from import_approve itself, on a copy of the candidate under
  // another item id. The two ways are thus held to the same words without repeating them here.
  const std::string lint = err("import_approve", approve("one-lint"))["detail"];
  const std::string gone = err("import_approve", approve("bat-gone"))["detail"];

  auto r = run(ids);
  ASSERT_TRUE(r) << r.error().payload();
  // The successes keep the order of the request with the failures left out. The approval cut short
  // earlier counts as a success like the others.
  EXPECT_EQ((*r)["succeeded"], json::parse(R"([
    {"qid":"bat-i1","file":"items/bat-i1.q/source.lrq","dup_confirmed":false,"source_type":"text-direct"},
    {"qid":"bat-c1","file":"items/bat-c1.q/source.lrq","dup_confirmed":false,"source_type":"text-direct"},
    {"qid":"bat-p1","file":"items/bat-p1.q/source.lrq","dup_confirmed":false,"source_type":"text-direct"}])"));
  // The lint detail comes without its code and gets it put in front here; the text for the absent
  // candidate is already whole.
  EXPECT_EQ((*r)["failed"], (json{{{"item_id", "bat-taken"},
                                   {"error", "E-CMD-IMPORT-LINT: id `math-prob-001` 已存在于题库"}},
                                  {{"item_id", "bat-lint"}, {"error", "E-CMD-IMPORT-LINT: " + lint}},
                                  {{"item_id", "bat-gone"}, {"error", gone}}}));
  EXPECT_EQ((*r)["stopped"], false);
  for (const char* qid : {"bat-i1", "bat-c1", "bat-p1"}) {
    SCOPED_TRACE(qid);
    EXPECT_EQ(*loaded().src_file_for_qid(qid), fmt::format("items/{}.q/source.lrq", qid));
  }
  EXPECT_EQ(read_bytes(folder("bat-i1") / "assets/fig.png"), "\x89PNG picture");
  EXPECT_EQ(read_bytes(folder("bat-p1") / "source.lrq"), question_text("bat-p1"));
  for (const char* item : {"bat-img", "bat-cut", "bat-plain"}) EXPECT_FALSE(fs::exists(root / store::kStagingDir / item)) << item;
  for (const char* item : {"bat-taken", "bat-lint"}) EXPECT_TRUE(staged(item)) << item;
  // Six ids fit into one step of 64, so there is a single progress word between the start and the
  // end, and it counts the three approved, not the six tried.
  EXPECT_EQ(progress(), (std::vector<std::pair<std::string, int>>{{"started", 0}, {"progress", 3}, {"completed", 3}}));
  // Each step names the candidates it approved, for the inbox to drop as they go.
  std::vector<json> named;
  for (const auto& e : sink->events())
    if (e.name == "import://progress") named.push_back(e.payload.contains("itemIds") ? json(e.payload["itemIds"]) : json());
  // The null entries are the start and the end, which carry no `itemIds`. The step names item ids
  // and not question ids, and leaves out those that failed.
  EXPECT_EQ(named, (std::vector<json>{json(), json{"bat-img", "bat-cut", "bat-plain"}, json()}));
  const std::string log = event_log();
  // Two lines from the single approvals made above to learn the messages, then one for each of the
  // six ids of the batch, whether it succeeded or not.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 + 6);
  EXPECT_NE(log.find(R"("detail":"bat-c1","event":"import.completed","source_type":"text-direct")"), std::string::npos);
  EXPECT_NE(log.find(R"("count":0,"detail":"E-CMD-IMPORT-LINT: id `math-prob-001`)"), std::string::npos);
}

// The index refusing the step's write: every question of it is taken back
// whole, images and all, and its candidate stays.
TEST_F(ApprovalBatch, AnIndexFailureTakesBackTheStep) {
  // One image of each placement, so that taking the step back has to remove both the copied file
  // and the reference in the shared store.
  stage("bat-f1", question_text("bat-f1", "%% media: [fig.png, clip.mp4]\n"));
  stage_image("bat-f1", "fig.png", "picture");
  stage_image("bat-f1", "clip.mp4", "video");
  stage("bat-f2", question_text("bat-f2"));
  // Broken after staging and before the run: the files can still be written, and the failure comes
  // only when the step is indexed.
  break_index();
  auto r = run({"bat-f1", "bat-f2"});
  // The command itself succeeds, and the failures stand in its outcome, one for each candidate.
  ASSERT_TRUE(r) << r.error().payload();
  EXPECT_TRUE((*r)["succeeded"].empty());
  ASSERT_EQ((*r)["failed"].size(), 2u);
  for (const auto& [failed, qid] : {std::pair{(*r)["failed"][0], "bat-f1"}, std::pair{(*r)["failed"][1], "bat-f2"}}) {
    SCOPED_TRACE(qid);
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with(
        fmt::format("E-CMD-IMPORT-LINT: 索引 items/{}.q/source.lrq 失败：", qid)))
        << failed;
    EXPECT_FALSE(fs::exists(folder(qid)));
    EXPECT_TRUE(staged(failed["item_id"].get<std::string>()));
  }
  EXPECT_TRUE(refs().empty());
}

// Stopped between steps: what the steps before approved stays approved, the
// rest stays staged as it was.
TEST_F(ApprovalBatch, StoppedBetweenStepsKeepsWhatItApproved) {
  // 2 * 64 + 10 = 138 candidates make three steps, so a stop after the first leaves both a full
  // and a partial step undone.
  constexpr std::size_t kCount = 2 * kApproveStep + 10;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kCount; ++i) {
    ids.push_back(fmt::format("many-{:03}", i));
    stage(ids.back(), question_text(fmt::format("many-q{:03}", i)));
  }
  EXPECT_EQ(ok("import_approve_cancel", json{{"libPath", root.string()}}), false) << "none runs";
  // The teacher's stop, heard as the first step is reported.
  bool asked = false;
  // The stop is sent from within the report of the first step, so it is in place when the batch
  // asks before its second. Once `asked` is true no further cancel is sent.
  auto stopping = std::make_shared<Relay>(*sink, [&](const nlohmann::ordered_json& payload) {
    if (payload["status"] == "progress" && !asked)
      asked = ok("import_approve_cancel", json{{"libPath", root.string()}}) == true;
  });
  auto r = run(ids, stopping);
  ASSERT_TRUE(r) << r.error().payload();
  EXPECT_TRUE(asked);
  EXPECT_EQ((*r)["stopped"], true);
  ASSERT_EQ((*r)["succeeded"].size(), kApproveStep);
  EXPECT_TRUE((*r)["failed"].empty());
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string qid = fmt::format("many-q{:03}", i);
    // The border runs exactly between the steps: 0 to 63 are approved, 64 and later are staged,
    // not indexed and without a folder. No candidate may be in both states or in neither.
    EXPECT_EQ(staged(ids[i]), i >= kApproveStep);
    EXPECT_EQ(loaded().src_file_for_qid(qid)->has_value(), i < kApproveStep);
    EXPECT_EQ(fs::exists(folder(qid)), i < kApproveStep);
  }
  // No second progress word: the stop is noticed before another step begins, and the closing word
  // still counts the 64 approved.
  EXPECT_EQ(progress(), (std::vector<std::pair<std::string, int>>{
                            {"started", 0}, {"progress", int(kApproveStep)}, {"cancelled", int(kApproveStep)}}));
  // The rest, in a batch of its own.
  r = run(std::vector<std::string>(ids.begin() + kApproveStep, ids.end()));
  ASSERT_TRUE(r);
  // 138 - 64 = 74, two more steps. That they all run also shows that the earlier stop does not
  // carry over into a new batch.
  EXPECT_EQ((*r)["succeeded"].size(), kCount - kApproveStep);
  EXPECT_TRUE(store::list_inbox_candidates(root)->empty());
}

// A poisoned question-write lock keeps its own code through the approvals.
TEST_F(Approval, APoisonedWriteLockKeepsItsCode) {
  stage("ocr-p", question_text("rev-p"), "ocr", 0.9);
  test_support::poison(index::library_write_lock());
  const json out = ok("inbox_batch_approve_for_review", batch({"ocr-p"}));
  // The text "x" is no question at all, so the answer below also shows that the lock is reported
  // before the text is judged.
  const json review = {{"libPath", root.string()}, {"questionId", "math-func-001"}, {"editedTex", "x"}};
  const json refused = err("inbox_complete_review", review);
  // Cleared before the first check, because the lock belongs to the whole process and the tests
  // that follow write questions too.
  index::library_write_lock().clear_poison();
  EXPECT_TRUE(out["failed"][0]["error"].get<std::string>().starts_with("E-CMD-LOCK: 题库锁已被污染：")) << out;
  // The failure is recorded on the candidate even though the question-write lock cannot be had.
  EXPECT_EQ(store::load_candidate(root, "ocr-p")->error->code, "E-CMD-LOCK");
  EXPECT_EQ(refused["code"], "E-CMD-LOCK");
  EXPECT_EQ(refused["messageKey"], "errors.cmd.lock");
  EXPECT_TRUE(refused["detail"].get<std::string>().starts_with("题库锁已被污染：")) << refused;
}

TEST_F(Approval, IndexFailureLeavesNoFolderMediaOrReference) {
  // The images go in between writing the question and indexing it, so by the time the index fails
  // there are a folder, a copied file and a store reference to take back.
  stage("cand-i", question_text("imp-i1", "%% media: [fig.png, clip.mp4]\n"));
  stage_image("cand-i", "fig.png", "picture");
  stage_image("cand-i", "clip.mp4", "video");
  break_index();
  const json e = err("import_approve", approve("cand-i"));
  EXPECT_EQ(e["code"], "E-CMD-IMPORT-LINT");
  EXPECT_TRUE(e["detail"].get<std::string>().starts_with("索引 items/imp-i1.q/source.lrq 失败："));
  EXPECT_FALSE(fs::exists(folder("imp-i1")));
  EXPECT_TRUE(refs().empty());
  EXPECT_TRUE(staged("cand-i"));
  // The staged image is still there because approving copies it; the staging folder goes only once
  // the approval is complete.
  EXPECT_EQ(read_bytes(root / store::kStagingDir / "cand-i/assets/fig.png"), "picture");
}

TEST_F(Approval, LegacyPlaceholderIdBecomesTheItemId) {
  // The item id takes the placeholder's place in the text and so becomes the question's id. The
  // source type matters, since the placeholder counts as replaceable only in generated candidates;
  // a `text-direct` one with the same id is refused above.
  stage("abc-legacy", question_text("pending"), "ocr");
  EXPECT_EQ(ok("import_approve", approve("abc-legacy"))["qid"], "abc-legacy");
  EXPECT_NE(read_bytes(folder("abc-legacy") / "source.lrq").find("%% id: abc-legacy\n"), std::string::npos);
}

TEST_F(Approval, RefusesWithoutItsLibraryLoaded) {
  stage("cand-l", question_text("imp-l1"));
  json other = approve("cand-l");
  other["libPath"] = (dir.path() / "elsewhere").string();
  test_support::mark_library(dir.path() / "elsewhere");
  // Two different refusals: an index of another library gives E-CMD-IO, no index at all gives
  // E-CMD-IMPORT-LINT with the advice to scan first.
  EXPECT_EQ(err("import_approve", other)["code"], "E-CMD-IO");
  EXPECT_EQ(err("inbox_list", json{{"libPath", other["libPath"]}})["code"], "E-CMD-IO");
  { **search().index.lock() = std::nullopt; }
  // The slot was emptied inside braces of its own, so its lock is free again before the command
  // asks for it.
  const json e = err("import_approve", approve("cand-l"));
  EXPECT_EQ(e["code"], "E-CMD-IMPORT-LINT");
  EXPECT_EQ(e["detail"], "题库尚未加载（先 scan_library）");
  EXPECT_TRUE(staged("cand-l"));
}

TEST_F(Approval, APoisonedGateRefusesLaterCommands) {
  stage("cand-p", question_text("imp-p1"));
  try {
    // The guard has a name so that it is still held when the exception leaves the block. Unwinding
    // past a held guard is what poisons the mutex.
    auto held = states.find<ImportGate>()->mutex.lock();
    throw std::runtime_error("a holder dies");
  } catch (const std::runtime_error&) {
  }
  for (const char* name : {"import_approve", "import_discard", "inbox_retry"}) {
    SCOPED_TRACE(name);
    json args = approve("cand-p");
    // The retry takes an inbox item's id, which has its origin in front, where the other two take
    // the bare candidate id.
    if (std::string_view(name) == "inbox_retry") args["itemId"] = "pending:cand-p";
    EXPECT_EQ(err(name, args)["code"], "E-CMD-LOCK");
  }
  EXPECT_EQ(err("inbox_batch_approve_for_review", batch({"cand-p"}))["code"], "E-CMD-LOCK");
  EXPECT_TRUE(staged("cand-p"));
}

// The hook with real plugins: one that rewrites the text, one whose answer lacks "tex".
class ApprovalHooks : public Approval {
 protected:
  // The plugin is installed and the hook runner made before the base SetUp, so both are ready for
  // whatever it sets up with them.
  void SetUp() override {
    plugin_state = plugins.state();
    plugins.install_into(*plugin_state, "a-rewrite", "import_rewrite", {"import.afterParse"});
    // The runner asks for the state through a function, and the state is shared with the test. A
    // plugin installed later in the test therefore reaches the same runner.
    hooks = std::make_shared<plugin::RuntimeHooks>([s = plugin_state] { return s; }, plugin::host::Services{});
    Approval::SetUp();
  }
  plugin_testing::PluginsRoot plugins;
  std::shared_ptr<plugin::PluginState> plugin_state;
};

TEST_F(ApprovalHooks, RewritesTheTextOrRefuses) {
  stage("cand-h", question_text("imp-h1", "", "TODO 求值。"));
  ok("import_approve", approve("cand-h"));
  EXPECT_NE(read_bytes(folder("imp-h1") / "source.lrq").find("DONE 求值。"), std::string::npos);

  // The batch never runs the hook.
  stage("cand-hb", question_text("imp-h2", "", "TODO 求值。"), "ocr", 0.9);
  ok("inbox_batch_approve_for_review", batch({"cand-hb"}));
  EXPECT_NE(read_bytes(folder("imp-h2") / "source.lrq").find("TODO 求值。"), std::string::npos);

  // Installed beside the first plugin, not in its place. An answer without `tex` must refuse the
  // approval, since otherwise the text would be lost or pass unnoticed without the plugin's work.
  plugins.install_into(*plugin_state, "b-no-tex", "import_no_tex", {"import.afterParse"});
  stage("cand-h3", question_text("imp-h3"));
  const json e = err("import_approve", approve("cand-h3"));
  EXPECT_EQ(e["code"], "E-PLUGIN-TRAP");
  EXPECT_EQ(e["detail"], "插件返回值缺少 tex 字段");
  EXPECT_TRUE(staged("cand-h3"));
  EXPECT_FALSE(fs::exists(folder("imp-h3")));
}

// ---- Approval for review ----


TEST_F(Approval, BatchRecordsSuccessesAndFailures) {
  auto first = stage("ocr-1", question_text("rev-1", "%% media: [fig.png]\n"), "ocr", 0.9);
  stage_image("ocr-1", "fig.png", "picture");
  ASSERT_TRUE(store::save_candidate(root, with_ocr(first, "key-1")));
  stage("text-2", question_text("rev-2"), "text-direct", 0.9);
  // This candidate gets no import key, so its review key falls back to its item id; the written
  // file is checked for `ocr-3` below.
  stage("ocr-3", question_text("rev-3"), "ocr", 0.9);

  const json out = ok("inbox_batch_approve_for_review", batch({"ocr-1", "text-2", "ocr-3", "no-such"}));
  ASSERT_EQ(out["succeeded"].size(), 2u);
  EXPECT_EQ(out["succeeded"][0],
            json::parse(R"({"qid":"rev-1","file":"items/rev-1.q/source.lrq","dup_confirmed":false,"source_type":"ocr"})"));
  EXPECT_EQ(out["succeeded"][1]["qid"], "rev-3");
  ASSERT_EQ(out["failed"].size(), 2u);
  // Its confidence of 0.9 would do; the source type `text-direct` is what keeps it out.
  EXPECT_EQ(out["failed"][0],
            json::parse(R"({"item_id":"text-2","error":"E-CMD-OCR-BATCH: 仅置信度不低于 0.7 的 OCR 候选可批量入库"})"));
  EXPECT_EQ(out["failed"][1]["item_id"], "no-such");
  // Recording a failure writes to the candidate, and for an id that was never staged that must not
  // create one.
  EXPECT_FALSE(fs::exists(root / store::kStagingDir / "no-such"));

  const std::string written = read_bytes(folder("rev-1") / "source.lrq");
  EXPECT_NE(written.find("needs_review"), std::string::npos);
  EXPECT_NE(written.find("%% ocr_import_key: key-1\n"), std::string::npos);
  EXPECT_NE(read_bytes(folder("rev-3") / "source.lrq").find("%% ocr_import_key: ocr-3\n"), std::string::npos);
  EXPECT_EQ(read_bytes(folder("rev-1") / "assets/fig.png"), "picture");
  EXPECT_FALSE(staged("ocr-1"));

  auto failed = *store::load_candidate(root, "text-2");
  EXPECT_EQ(failed.error, (InboxError{"E-CMD-OCR-BATCH", "仅置信度不低于 0.7 的 OCR 候选可批量入库", true, 1}));
  // An old date set by hand makes the new stamp visible: two failures within the same second could
  // otherwise carry the same time.
  failed.updated_at = "2001-01-01T00:00:00Z";
  ASSERT_TRUE(store::save_candidate(root, failed));
  ok("inbox_batch_approve_for_review", batch({"text-2"}));
  auto again = *store::load_candidate(root, "text-2");
  // The count goes on from the record on the candidate, 1 + 1 = 2, so it lasts from one batch to
  // the next.
  EXPECT_EQ(again.error->attempts, 2u);
  EXPECT_NE(again.updated_at, "2001-01-01T00:00:00Z");
  // A failed candidate stays pending, so the inbox still lists it and it can be approved again.
  EXPECT_EQ(again.status, "pending");

  // Nothing to approve is not an error: both lists are there and empty.
  EXPECT_EQ(ok("inbox_batch_approve_for_review", batch({})), json::parse(R"({"succeeded":[],"failed":[]})"));
}

// The recorded code is the failure's own, never words before a ": " in its text.
TEST(BatchFailureRecord, CodeFromTheFailureNotItsText) {
  struct Case {
    CodedError why;
    std::string code;
    std::string message;
  };
  // The second text has a colon inside its message and the third has one but no code. Cutting at a
  // colon would shorten the one and take "no such table" for a code in the other.
  const std::vector<Case> cases = {
      {CodedError::colon("E-CMD-OCR-LINT", "META 块未闭合"), "E-CMD-OCR-LINT", "META 块未闭合"},
      {CodedError::colon("E-CMD-LOCK", "题库锁已被污染：a: b"), "E-CMD-LOCK", "题库锁已被污染：a: b"},
      {CodedError::plain("no such table: questions"), "E-CMD-OCR-BATCH", "no such table: questions"},
      {CodedError::bracket("E-CMD-IO", "写失败"), "E-CMD-IO", "写失败"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why.text());
    EXPECT_EQ(batch_failure_record(k.why, std::nullopt), (InboxError{k.code, k.message, true, 1}));
  }
  // Only the count is carried over from the earlier record, 2 + 1 = 3; the code and the message
  // are those of the new failure.
  const InboxError earlier{"E-CMD-OCR-BATCH", "x", true, 2};
  EXPECT_EQ(batch_failure_record(CodedError::plain("y"), earlier).attempts, 3u);
}

TEST(ApproveJson, KeysInTheirOrder) {
  const BatchApproveOutcome out{{{"q", "items/q.q/source.lrq", true, "ocr"}}, {{"i", "E: x"}}};
  // ordered_json keeps the keys as they were inserted, and the comparison is between texts, so a
  // changed order fails here although the parsed values would be equal.
  EXPECT_EQ(nlohmann::ordered_json(out).dump(),
            R"({"succeeded":[{"qid":"q","file":"items/q.q/source.lrq","dup_confirmed":true,"source_type":"ocr"}],)"
            R"("failed":[{"item_id":"i","error":"E: x"}]})");
}

TEST_F(Approval, BatchReplayCreatesNoSecondQuestion) {
  auto c = stage("ocr-r", question_text("rev-r"), "ocr", 0.95);
  ASSERT_TRUE(store::save_candidate(root, with_ocr(c, "key-r")));
  const json first = ok("inbox_batch_approve_for_review", batch({"ocr-r"}));
  const std::string bytes = read_bytes(folder("rev-r") / "source.lrq");
  // As if the removal had failed: the same candidate is staged again.
  ASSERT_TRUE(store::save_candidate(root, c));
  const json replay = ok("inbox_batch_approve_for_review", batch({"ocr-r"}));
  // The replay answers as a success with the same question, so the caller cannot tell it from the
  // first approval and the candidate goes away as it should.
  EXPECT_EQ(replay["succeeded"], first["succeeded"]);
  EXPECT_EQ(read_bytes(folder("rev-r") / "source.lrq"), bytes);
  EXPECT_FALSE(staged("ocr-r"));

  // Another candidate with the same id but another key never overwrites it.
  auto other = stage("ocr-o", question_text("rev-r"), "ocr", 0.95);
  ASSERT_TRUE(store::save_candidate(root, with_ocr(other, "key-other")));
  // The file holds key-r and the candidate brings key-other, so the shared id does not make them
  // the same question. The clash is refused before the file is touched.
  const json clash = ok("inbox_batch_approve_for_review", batch({"ocr-o"}));
  EXPECT_EQ(clash["failed"][0]["error"], "E-CMD-OCR-LINT: id `rev-r` 已存在于题库且 ocr_import_key 不一致，无法校对入库");
  EXPECT_EQ(read_bytes(folder("rev-r") / "source.lrq"), bytes);
}

TEST_F(Approval, ReviewModeConfidenceBounds) {
  // Both ends of the range count, 0.7 and 1.0. A confidence above 1 is refused like one that is
  // too low, and the source type has to be exactly `ocr`, lower case included.
  struct Case {
    double confidence;
    std::string source_type;
    bool accepted;
  };
  const std::vector<Case> cases = {{0.69, "ocr", false}, {0.7, "ocr", true}, {1.0, "ocr", true},
                                   {1.01, "ocr", false}, {0.9, "OCR", false}, {0.9, "text-ai", false}};
  // Each case gets ids of its own, so that no result depends on a question an earlier case put
  // into the library.
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} {}", k.confidence, k.source_type));
    const std::string id = fmt::format("conf-{}", n++);
    stage(id, question_text("q-" + id), k.source_type, k.confidence);
    const json out = ok("inbox_batch_approve_for_review", batch({id}));
    EXPECT_EQ(out["succeeded"].size(), k.accepted ? 1u : 0u);
  }
}

TEST_F(Approval, ReviewModeTakesBackOnlyItsOwnWork) {
  // A file of the same key on disk but not indexed (an earlier run died
  // before indexing), then an index that fails: the earlier bytes come back.
  auto c = stage("ocr-u", question_text("rev-u", "%% media: [fig.png]\n"), "ocr", 0.9);
  stage_image("ocr-u", "fig.png", "picture");
  ASSERT_TRUE(store::save_candidate(root, with_ocr(c, "key-u")));
  // The same key makes this file the candidate's own earlier version, which may be written over.
  // It differs in its body, so the test can tell which version is on disk at the end.
  const std::string earlier = question_text("rev-u", "%% ocr_import_key: key-u\n", "早先写下的版本。");
  write_bytes(folder("rev-u") / "source.lrq", earlier);
  break_index();
  const json out = ok("inbox_batch_approve_for_review", batch({"ocr-u"}));
  ASSERT_EQ(out["failed"].size(), 1u);
  EXPECT_TRUE(out["failed"][0]["error"].get<std::string>().starts_with("E-CMD-OCR-LINT: 索引 items/rev-u.q/source.lrq 失败："));
  EXPECT_EQ(read_bytes(folder("rev-u") / "source.lrq"), earlier);
  // The folder was there before and stays; of its contents only what this run added is removed.
  EXPECT_FALSE(fs::exists(folder("rev-u") / "assets/fig.png"));

  // A new question whose index fails leaves no folder.
  auto fresh = stage("ocr-v", question_text("rev-v"), "ocr", 0.9);
  // The index is still broken. This time there is no earlier file to go back to, so taking the
  // work back means removing the whole folder.
  const json out2 = ok("inbox_batch_approve_for_review", batch({"ocr-v"}));
  EXPECT_EQ(out2["failed"].size(), 1u);
  EXPECT_FALSE(fs::exists(folder("rev-v")));
  EXPECT_EQ(store::load_candidate(root, "ocr-v")->error->code, "E-CMD-OCR-LINT");
}

}  // namespace
}  // namespace lorvix::import::approve
