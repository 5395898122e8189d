// The pull against the stateful fake over loopback, on real library folders
// and sync databases: the three-way merge itself, then new questions,
// fast-forwards, merges and conflicts, a file edited between the merge's
// read and its write, deletions, renames, bad feed entries and replays.
#include "app/sync_engine/pull.hpp"
#include "app/sync_engine/push.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/sync_engine/test_env.hpp"
#include "app/cloud_sync/hash.hpp"

namespace lorvix::cloud_sync::engine_test {
namespace {

// The whole text must be one number, so "12a" is 0 and not 12. The twenty-digit text does not fit
// a signed 64-bit integer, and a second sign spoils the rest. Zero means the feed is read from its
// start.
TEST(PullRev, StoredTexts) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 0}, {"+17", 17}, {"-3", -3}, {"12a", 0}, {"99999999999999999999", 0}, {"++1", 0}, {"+-1", 0}};
  for (const auto& [text, rev] : cases) EXPECT_EQ(pull::parse_rev(text), rev) << text;
}

// In the first three cases an unchanged middle line separates the two edits, so both are taken.
// They also pin down that CRLF endings and a last line without a newline survive the merge. In the
// fourth, both sides changed "a", so only that line goes between the markers and the common "b"
// follows them once.
TEST(Merge3, LinesAgainstTheBase) {
  struct Case {
    std::string base, ours, theirs;
    bool clean;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", true, "A\nb\nC\n"},
      {"a\r\nb\r\nc\r\n", "A\r\nb\r\nc\r\n", "a\r\nb\r\nC\r\n", true, "A\r\nb\r\nC\r\n"},
      {"a\nb\nc", "A\nb\nc", "a\nb\nC", true, "A\nb\nC"},
      {"a\nb\n", "x\nb\n", "y\nb\n", false,
       "<<<<<<< ours\nx\n||||||| original\na\n=======\ny\n>>>>>>> theirs\nb\n"},
  };
  for (const auto& c : cases) {
    auto m = pull::merge3(c.base, c.ours, c.theirs);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->clean, c.clean) << c.ours;
    EXPECT_EQ(m->text, c.text) << c.ours;
  }
}

class Pull : public SyncEnv {
 protected:
  Result<pull::PullSummary, AppError> run() { return pull::pull_library_with_downloader(api, uuid, root, db); }
  // A failed pull is recorded as a test failure but does not stop the test, which goes on with an
  // all-zero summary. Tests that expect an error call run() instead.
  pull::PullSummary ok() {
    auto s = run();
    if (!s) ADD_FAILURE() << s.error().to_string();
    return s ? std::move(*s) : pull::PullSummary{};
  }
  // The fake's answer is dereferenced unchecked, so the question must have been seeded first. The
  // same holds for conflicts() and merged_copies(), which build on this id.
  std::string cloud_id(std::string_view qid) { return fake.question(uuid, std::string(qid))->question_id; }
  fs::path conflicts(std::string_view qid) { return root / ".index" / "sync-conflicts" / cloud_id(qid); }
  // Directory iteration has no set order, so the copies are sorted by name. The names carry a
  // timestamp, so the last element is the newest. The iterator throws if the conflict folder does
  // not exist, so call this only after a conflict.
  std::vector<fs::path> merged_copies(std::string_view qid) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(conflicts(qid)))
      if (e.path().filename().string().find("(云端冲突副本)") != std::string::npos) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The star unwraps the Result. The optional that remains is empty when no acknowledgement was
  // ever stored, which is different from a stored "0".
  std::optional<std::string> last_rev() { return *db.meta_get("last_pull_rev"); }

  // A body of three lines, so that edits can touch one of them.
  static std::string body(std::string_view a, std::string_view b, std::string_view c) {
    // The blank lines between the parts stay the same on both sides, so edits to neighbouring
    // parts, such as 甲 and 乙, are not adjacent and can merge cleanly.
    return fmt::format("{}\n\n{}\n\n{}", a, b, c);
  }

  // A pull in its own process, killed the first time `step` is reached
  // after `after` was.
  void pull_killed_at(std::string_view step, std::string_view after = {}) {
    // SIGKILL runs no destructors and flushes nothing, so the child stops as in a crash, while the
    // test process lives on to inspect the files and rows left behind.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool armed = after.empty();
      pull::set_step_hook([&](std::string_view at) {
        // The kill is checked before arming, so the call that reports `after` cannot itself kill.
        // With `after` set to "before-merge-write", any "file-written" before the merge passes,
        // and the first one after it ends the child.
        if (armed && at == step) ::kill(::getpid(), SIGKILL);
        armed = armed || at == after;
      });
      // The child opens its own database connection, so that its pull does not run on the `db`
      // object inherited through fork.
      auto own = commands::open_db(paths(), uuid);
      if (own) (void)pull::pull_library_with_downloader(api, uuid, root, *own);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that was not killed leaves through _exit and fails here, so a misspelt step name
    // cannot pass unnoticed. A fatal assertion in this helper returns only from the helper; the
    // calling test continues.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the pull never reached " << step;
  }
  // Any name under items that starts with a dot counts as a leftover of an interrupted write.
  void expect_no_stray_files() {
    for (const auto& e : fs::recursive_directory_iterator(root / "items"))
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }

  // One connection serves the whole test, so rows, merge bases and the acknowledged revision carry
  // over from one ok() to the next.
  db::SyncDb db = open();
  pull::PullSummary summary;
};

TEST_F(Pull, NewQuestionsAreWrittenWholeRecordedAndAcknowledged) {
  // With one change per page, two questions force the pull to follow a cursor to a second page.
  fake.set_changes_page_size(1);
  fake.seed_question(uuid, "q1", source("q1"));
  fake.seed_question(uuid, "q2", source("q2"));
  auto s = ok();
  EXPECT_EQ(s.pulled_new, 2u);
  EXPECT_EQ(read_bytes(item("q1")), source("q1"));
  auto row = *db.get_state("q1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->cloud_uuid, cloud_id("q1"));
  EXPECT_EQ(row->base_hash, hash::source_hash(source("q1")));
  EXPECT_EQ(**db.get_base(cloud_id("q1")), source("q1"));
  // The last page names where the feed stands: the acknowledgement is its change.
  EXPECT_EQ(last_rev(), "2");
  EXPECT_EQ(ok().pulled_updated, 0u) << "a pull after the last page reads nothing again";

  // Stopped after the file and before its row: the replay records it again.
  ASSERT_TRUE(db.delete_state_by_local_qid("q1"));
  ASSERT_TRUE(db.meta_set("last_pull_rev", "0"));
  s = ok();
  EXPECT_EQ(s.pulled_new, 1u);
  EXPECT_EQ(s.pulled_updated, 0u) << "q2's row already held the text agreed: nothing came";
  EXPECT_TRUE(s.unreadable.empty());
  EXPECT_TRUE(*db.get_state("q1"));

  // A cursor that names itself again ends the pull instead of looping.
  fake.set_repeat_cursors(true);
  // The rewind gives the pull two changes to read at one per page, so it has to use a cursor and
  // meets the repeated one.
  ASSERT_TRUE(db.meta_set("last_pull_rev", "0"));
  auto looped = run();
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().to_string().find("游标未前进"), std::string::npos) << looped.error().to_string();
}

// This device's own pushed revisions come back in the feed it has not read
// yet: they are neither counted nor written; another device's edit is.
TEST_F(Pull, OwnRevisionsComingBackPullNothing) {
  for (auto id : {"q1", "q2", "q3"}) add(id);
  auto pushed = push::push_library(api, uuid, *device, root, db);
  ASSERT_TRUE(pushed) << pushed.error().to_string();
  struct Seen {
    ino_t inode;
    fs::file_time_type mtime;
    bool operator==(const Seen&) const = default;
  };
  // Replacing a file by rename changes its inode, and rewriting it in place changes its
  // modification time. Comparing both catches either kind of write, even one with identical bytes.
  auto seen = [&](std::string_view id) {
    struct stat st {};
    EXPECT_EQ(::stat(item(id).c_str(), &st), 0);
    return Seen{st.st_ino, fs::last_write_time(item(id))};
  };
  const Seen q1 = seen("q1"), q2 = seen("q2");

  auto s = ok();
  EXPECT_EQ(s.pulled_new + s.pulled_updated + s.merged_written + s.conflicts_written, 0u);
  EXPECT_TRUE(s.unreadable.empty());
  EXPECT_EQ(seen("q1"), q1) << "not written again";
  EXPECT_EQ(seen("q2"), q2);

  const std::string theirs = source("q3", "另一台设备改过");
  fake.seed_question(uuid, "q3", theirs);
  s = ok();
  EXPECT_EQ(s.pulled_updated, 1u);
  EXPECT_EQ(read_bytes(item("q3")), theirs);
  EXPECT_EQ(seen("q1"), q1);
  EXPECT_EQ(ok().pulled_updated, 0u);
}

TEST_F(Pull, AnExistingFileWithOtherTextIsListedAndKept) {
  add("q1", "本地的另一道题");
  fake.seed_question(uuid, "q1", source("q1"));
  auto s = ok();
  EXPECT_EQ(s.pulled_new, 0u);
  ASSERT_EQ(s.unreadable.size(), 1u);
  EXPECT_EQ(s.unreadable[0], (detect::UnreadableQuestion{"q1", "本地已有同名文件 items/q1.q/source.lrq，内容与云端的这道题不同，没有覆盖",
                                                         detect::Cause::path_exists}));
  EXPECT_EQ(read_bytes(item("q1")), source("q1", "本地的另一道题"));
  EXPECT_EQ(last_rev(), std::nullopt);
}

// The good question sits between two bad ones, which shows that an entry that fails does not stop
// those after it. Since the acknowledgement stays unset, q2 will be sent again too; that is
// harmless because its row already holds the agreed text.
TEST_F(Pull, BadEntriesAreListedAndHoldBackTheAcknowledgementOnly) {
  fake.seed_question(uuid, "Bad_Id", source("Bad_Id"));
  fake.seed_question(uuid, "q2", source("q2"));
  fake.seed_question(uuid, "q3", "");
  auto s = ok();
  EXPECT_EQ(s.pulled_new, 1u);
  ASSERT_EQ(s.unreadable.size(), 2u);
  EXPECT_EQ(s.unreadable[0].local_qid, "Bad_Id");
  EXPECT_TRUE(s.unreadable[0].reason.starts_with("非法 local_qid：")) << s.unreadable[0].reason;
  EXPECT_EQ(s.unreadable[1].local_qid, "q3");
  EXPECT_FALSE(fs::exists(item("q3")));
  EXPECT_FALSE(fs::exists(root / "items" / "Bad_Id.q"));
  EXPECT_EQ(last_rev(), std::nullopt);
}

// The steps build on each other: each successful pull moves the merge base on, and the next edits
// are measured against it.
TEST_F(Pull, FastForwardMergeAndConflict) {
  const std::string v1 = source("q1", body("甲", "乙", "丙"));
  fake.seed_question(uuid, "q1", v1);
  ok();

  // Unchanged here: the cloud text replaces it.
  const std::string v2 = source("q1", body("甲", "乙", "丙2"));
  fake.seed_question(uuid, "q1", v2);
  EXPECT_EQ(ok().pulled_updated, 1u);
  EXPECT_EQ(read_bytes(item("q1")), v2);

  // Different lines on both sides: merged, the local text backed up.
  const std::string mine = source("q1", body("甲本地", "乙", "丙2"));
  write_bytes(item("q1"), mine);
  fake.seed_question(uuid, "q1", source("q1", body("甲", "乙", "丙3")));
  auto s = ok();
  // The base is now v2. Only this device changed 甲 and only the cloud changed 丙2, so the result
  // takes 甲本地 from here and 丙3 from the cloud.
  EXPECT_EQ(s.merged_written, 1u);
  const std::string merged = source("q1", body("甲本地", "乙", "丙3"));
  EXPECT_EQ(read_bytes(item("q1")), merged);
  // The row records the hash of the cloud text, not of the merged file. The file therefore still
  // differs from its row and counts as a local edit to be pushed.
  EXPECT_EQ(db.get_state("q1").value()->base_hash, fake.question(uuid, "q1")->source_hash);
  bool backed_up = false;
  for (const auto& e : fs::recursive_directory_iterator(root / ".index" / "backup"))
    backed_up = backed_up || (e.is_regular_file() && read_bytes(e.path()) == mine);
  EXPECT_TRUE(backed_up);

  // The same line on both sides, twice: the file and row stay, the copies pile up.
  const auto row = *db.get_state("q1");
  // The base stays at 丙3 in both rounds, because a conflict does not advance the row. Round 0 sets
  // 本地0 against 云端0, round 1 本地1 against 云端1. mine.lrq and theirs.lrq are overwritten each time,
  // while each round adds a merged copy.
  for (int round = 0; round < 2; ++round) {
    const std::string local = source("q1", body("甲本地", "乙", fmt::format("本地{}", round)));
    const std::string cloud = source("q1", body("甲", "乙", fmt::format("云端{}", round)));
    write_bytes(item("q1"), local);
    fake.seed_question(uuid, "q1", cloud);
    s = ok();
    EXPECT_EQ(s.conflicts_written, 1u);
    EXPECT_EQ(read_bytes(item("q1")), local);
    EXPECT_EQ(read_bytes(conflicts("q1") / "mine.lrq"), local);
    EXPECT_EQ(read_bytes(conflicts("q1") / "theirs.lrq"), cloud);
  }
  EXPECT_EQ(*db.get_state("q1"), row);
  const auto copies = merged_copies("q1");
  ASSERT_EQ(copies.size(), 2u);
  const std::string marked = read_bytes(copies[1]);
  for (const auto* marker : {"<<<<<<< ours\n", "||||||| original\n", "=======\n", ">>>>>>> theirs\n"})
    EXPECT_NE(marked.find(marker), std::string::npos) << marker;
  // Names of equal length keep the sort by name in the order of creation.
  EXPECT_EQ(copies[0].filename().string().size(), copies[1].filename().string().size());
}

TEST_F(Pull, EditsOnBothSidesWithoutABaseLeaveBothTexts) {
  fake.seed_question(uuid, "q1", source("q1"));
  ok();
  // The row and its hash remain, so the pull can still tell that both sides changed, but the text
  // needed for a three-way merge is gone.
  ASSERT_TRUE(db.connection().exec("DELETE FROM sync_base"));
  const std::string local = source("q1", "本地改过");
  const std::string cloud = source("q1", "云端改过");
  write_bytes(item("q1"), local);
  fake.seed_question(uuid, "q1", cloud);
  auto s = ok();
  EXPECT_EQ(s.conflicts_written, 1u);
  EXPECT_EQ(read_bytes(item("q1")), local);
  EXPECT_EQ(read_bytes(conflicts("q1") / "theirs.lrq"), cloud);
}

TEST_F(Pull, AChangeSeenAgainLeavesALocalEditAlone) {
  // This device's own push comes back in the feed: rows of a bundle have no
  // merge base, rows of a pull have one; neither side's cloud text is new.
  add("pushed");
  {
    auto pushed = push::push_library(api, uuid, *device, root, db);
    ASSERT_TRUE(pushed) << pushed.error().to_string();
  }
  fake.seed_question(uuid, "pulled", source("pulled"));
  ok();
  // Without a stored acknowledgement the feed is read from the start, so both questions come back
  // with cloud text their rows already record.
  ASSERT_TRUE(db.connection().exec("DELETE FROM sync_meta WHERE k = 'last_pull_rev'"));
  const auto rows = *db.all_states();
  for (const auto* id : {"pushed", "pulled"}) write_bytes(item(id), source(id, "本地改过，还没推送"));
  auto s = ok();
  EXPECT_EQ(s.conflicts_written, 0u);
  EXPECT_EQ(s.merged_written, 0u);
  EXPECT_EQ(s.skipped_conflict, 0u);
  EXPECT_TRUE(s.unreadable.empty());
  for (const auto* id : {"pushed", "pulled"}) {
    EXPECT_EQ(read_bytes(item(id)), source(id, "本地改过，还没推送")) << id;
    EXPECT_FALSE(fs::exists(conflicts(id))) << id;
  }
  // The rows must keep the old hashes, since the difference between file and row is what marks an
  // edit as unpushed.
  EXPECT_EQ(*db.all_states(), rows) << "the edits stay pending for the next push";
}

TEST_F(Pull, AnEditBetweenTheMergeAndItsWriteIsKept) {
  fake.seed_question(uuid, "q1", source("q1", body("甲", "乙", "丙")));
  ok();
  write_bytes(item("q1"), source("q1", body("甲本地", "乙", "丙")));
  fake.seed_question(uuid, "q1", source("q1", body("甲", "乙", "丙云")));
  const std::string outside = source("q1", body("甲外部", "乙", "丙"));
  // The hook runs after the merge has read the local file and before it writes, so the outside
  // edit lands exactly in that gap.
  pull::set_step_hook([&](std::string_view step) {
    if (step == "before-merge-write") write_bytes(item("q1"), outside);
  });
  auto s = ok();
  // The hook is global and captures this test's locals by reference, so it must be cleared before
  // they go out of scope.
  pull::set_step_hook({});
  EXPECT_EQ(s.conflicts_written, 1u);
  EXPECT_EQ(s.merged_written, 0u);
  EXPECT_EQ(read_bytes(item("q1")), outside);
  EXPECT_EQ(read_bytes(conflicts("q1") / "mine.lrq"), outside);
  // The merged copy comes from the text read before the outside edit, hence 甲本地 and not 甲外部; the
  // newer text is kept in mine.lrq.
  EXPECT_EQ(read_bytes(merged_copies("q1").at(0)), source("q1", body("甲本地", "乙", "丙云")));
}

TEST_F(Pull, ACleanMergeTheLintRefusesBecomesAConflictCopy) {
  fake.seed_question(uuid, "q1", source("q1", body("甲", "乙", "丙")));
  ok();
  std::string broken = source("q1", body("甲", "乙", "丙"));
  // The 14 characters are the length of \end{question}. The cloud edits another line, so the texts
  // merge without overlap, yet the result lacks its closing tag. That is why the copy below has no
  // conflict markers.
  broken.replace(broken.find("\\end{question}"), 14, "");
  write_bytes(item("q1"), broken);
  fake.seed_question(uuid, "q1", source("q1", body("甲云", "乙", "丙")));
  auto s = ok();
  EXPECT_EQ(s.merged_written, 0u);
  EXPECT_EQ(s.conflicts_written, 1u);
  EXPECT_EQ(read_bytes(item("q1")), broken);
  const std::string copy = read_bytes(merged_copies("q1").at(0));
  EXPECT_NE(copy.find("甲云"), std::string::npos);
  EXPECT_EQ(copy.find("<<<<<<<"), std::string::npos);
}

TEST_F(Pull, AConflictFolderThatCannotBeMadeIsListed) {
  fake.seed_question(uuid, "q1", source("q1", "甲"));
  ok();
  fs::create_directories(root / ".index");
  // A regular file where the folder should be makes creating the directory fail. The listed reason
  // then holds both the outer message and the cause.
  write_bytes(root / ".index" / "sync-conflicts", "不是目录");
  write_bytes(item("q1"), source("q1", "本地"));
  fake.seed_question(uuid, "q1", source("q1", "云端"));
  auto s = ok();
  ASSERT_EQ(s.unreadable.size(), 1u);
  EXPECT_TRUE(s.unreadable[0].reason.starts_with("写冲突副本失败：")) << s.unreadable[0].reason;
  EXPECT_NE(s.unreadable[0].reason.find("建冲突副本目录失败："), std::string::npos);
}

// Killed after a file is written and before its row: the next pull ends
// where an uninterrupted one would have.
TEST_F(Pull, APullKilledBetweenAFileAndItsRowIsCompletedByTheNext) {
  fake.seed_question(uuid, "q2", source("q2", body("甲", "乙", "丙")));
  fake.seed_question(uuid, "q3", source("q3", body("甲", "乙", "丙")));
  ok();
  fake.seed_question(uuid, "q1", source("q1"));
  fake.seed_question(uuid, "q2", source("q2", body("甲", "乙", "丙云")));
  write_bytes(item("q3"), source("q3", body("甲本地", "乙", "丙")));
  fake.seed_question(uuid, "q3", source("q3", body("甲", "乙", "丙云")));

  // q1 is the first of the three changes in the feed, so the child dies with q1's file written and
  // q2 and q3 untouched. The next pull has to take all three paths: new, fast-forward and merge.
  pull_killed_at("file-written");
  EXPECT_TRUE(fs::exists(item("q1")));
  EXPECT_FALSE(*db.get_state("q1"));
  auto s = ok();
  EXPECT_EQ(s.pulled_new, 1u);
  EXPECT_EQ(s.pulled_updated, 1u);
  EXPECT_EQ(s.merged_written, 1u);
  EXPECT_TRUE(s.unreadable.empty());
  EXPECT_EQ(db.get_state("q1").value()->base_hash, hash::source_hash(source("q1")));
  EXPECT_EQ(read_bytes(item("q2")), source("q2", body("甲", "乙", "丙云")));
  const std::string merged = source("q3", body("甲本地", "乙", "丙云"));
  EXPECT_EQ(read_bytes(item("q3")), merged);

  // Killed after the merged write: the merge runs again on its own result.
  write_bytes(item("q3"), source("q3", body("甲本地2", "乙", "丙云")));
  fake.seed_question(uuid, "q3", source("q3", body("甲", "乙2", "丙云")));
  // On the replay the base is 甲/乙/丙云, the file already reads 甲本地2/乙2/丙云 and the cloud 甲/乙2/丙云.
  // Both sides made the same change to 乙, which is no conflict, so the merge yields the same text
  // again.
  pull_killed_at("file-written", "before-merge-write");
  const std::string merged2 = source("q3", body("甲本地2", "乙2", "丙云"));
  EXPECT_EQ(read_bytes(item("q3")), merged2);
  s = ok();
  EXPECT_EQ(s.merged_written, 1u);
  EXPECT_EQ(read_bytes(item("q3")), merged2);
  EXPECT_TRUE(s.unreadable.empty());
  EXPECT_FALSE(fs::exists(conflicts("q3")));
  expect_no_stray_files();
}

TEST_F(Pull, Deletions) {
  fake.seed_question(uuid, "q1", source("q1"));
  fake.seed_question(uuid, "q2", source("q2"));
  ok();
  write_bytes(root / "items" / "q1.q" / "assets" / "a.png", "png");
  write_bytes(item("q2"), source("q2", "本地改过"));
  fake.seed_deletion(uuid, "q1");
  fake.seed_deletion(uuid, "q2");
  fake.seed_deletion(uuid, "unknown");
  // Only q1 is deleted, and only its source file: the asset stays. q2 has a local edit, so its
  // file and row are kept and it counts as skipped. The id this device never had changes no
  // counter.
  auto s = ok();
  EXPECT_EQ(s.deleted_local, 1u);
  EXPECT_EQ(s.skipped_conflict, 1u);
  EXPECT_FALSE(fs::exists(item("q1")));
  EXPECT_TRUE(fs::exists(root / "items" / "q1.q" / "assets" / "a.png"));
  EXPECT_FALSE(*db.get_state("q1"));
  EXPECT_TRUE(fs::exists(item("q2")));
  EXPECT_TRUE(*db.get_state("q2"));

  // Replayed after the file went: the row goes quietly.
  ASSERT_TRUE(db.upsert_state({cloud_id("q1"), "q1", "items/q1.q/source.lrq", "h", 1, 1}));
  ASSERT_TRUE(db.meta_set("last_pull_rev", "0"));
  s = ok();
  EXPECT_EQ(s.deleted_local, 0u);
  EXPECT_FALSE(*db.get_state("q1"));
}

TEST_F(Pull, ARenameMovesTheFolderThenAppliesTheText) {
  fake.seed_question(uuid, "q1", source("q1"));
  ok();
  // This device still knows the question under its old id.
  auto row = *db.get_state("q1");
  // The fake knows the question only as q1, so the rename is staged from the other end: row and
  // folder are set back to an old id. The unchanged cloud_uuid links them to the incoming change.
  row->local_qid = "old";
  row->rel_path = "items/old.q/source.lrq";
  ASSERT_TRUE(db.upsert_state(*row));
  fs::rename(root / "items" / "q1.q", root / "items" / "old.q");
  fake.seed_question(uuid, "q1", source("q1", "新文本"));
  auto s = ok();
  EXPECT_EQ(s.renamed, 1u);
  EXPECT_EQ(s.pulled_updated, 1u);
  EXPECT_FALSE(fs::exists(root / "items" / "old.q"));
  EXPECT_EQ(read_bytes(item("q1")), source("q1", "新文本"));
  EXPECT_EQ(db.get_state("q1").value()->cloud_uuid, row->cloud_uuid);

  // Both folders there: nothing moves.
  row = *db.get_state("q1");
  row->local_qid = "old";
  row->rel_path = "items/old.q/source.lrq";
  ASSERT_TRUE(db.upsert_state(*row));
  // Now the target folder q1.q exists beside old.q. The rename is refused, and the new text is
  // held back with it, so q1 keeps what it had.
  add("old");
  fake.seed_question(uuid, "q1", source("q1", "再一次"));
  s = ok();
  ASSERT_EQ(s.unreadable.size(), 1u);
  EXPECT_NE(s.unreadable[0].reason.find("本地已存在同名目录"), std::string::npos);
  EXPECT_EQ(read_bytes(item("q1")), source("q1", "新文本"));
}

TEST_F(Pull, APlaceholderRowIsRekeyedAndUpdated) {
  add("q1");
  // The placeholder has no real cloud id, so the row can only be found by its local one. Its hash
  // matches the file, which therefore counts as unedited and is replaced by the cloud text instead
  // of being merged.
  ASSERT_TRUE(db.upsert_state({"pending:q1", "q1", "items/q1.q/source.lrq", hash::source_hash(source("q1")), 0, 0}));
  fake.seed_question(uuid, "q1", source("q1", "云端"));
  auto s = ok();
  EXPECT_EQ(s.pulled_updated, 1u);
  EXPECT_EQ(db.get_state("q1").value()->cloud_uuid, cloud_id("q1"));
  EXPECT_EQ(read_bytes(item("q1")), source("q1", "云端"));
}

}  // namespace
}  // namespace lorvix::cloud_sync::engine_test
