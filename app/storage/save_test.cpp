// Question-id checks, backup retention and quarantine, revisions and the
// compare-then-write.
#include "app/storage/save.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/os/clock.hpp"
#include "app/storage/test_support.hpp"
#include "core/base/sha256.hpp"

namespace lorvix::save {
namespace {

using storage_test::names_in;
using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;

// Runs the backup and compare-then-write functions against real files in a temporary directory.
// The backup tests seed files under chosen second counts, call the function under test, and then
// judge it by the names and bytes left on disk. This helper builds the same 20-digit form as the
// code under test, so expected names can be written as small numbers such as 102.
std::string ts(std::uint64_t secs) { return fmt::format("{:020}", secs); }

TEST(QuestionId, Validation) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The lengths 64 and 65 sit on either side of the upper limit, and the empty id below the lower
  // one.
  const Case cases[] = {
      {"a-1", true},         {std::string(64, 'a'), true}, {"", false},
      {"Abc", false},        {"a_b", false},               {"a/b", false},
      {std::string(65, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_question_id(c.id).has_value(), c.ok) << c.id;
  auto err = validate_question_id("a\"b\\c\t\n\x01");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code, std::errc::invalid_argument);
  EXPECT_EQ(err.error().message, "非法题目 id（仅允许 [a-z0-9-]，长度 1..=64）：\"a\\\"b\\\\c\\t\\n\\u{1}\"");
  EXPECT_EQ(validate_backup_timestamp("123").error().message, "非法备份时间戳（应为 20 位数字）：\"123\"");
}

class Backups : public ::testing::Test {
 protected:
  TempDir root;
  const std::string qid = "q-1";
  // Takes the path from backup_file, so a seeded file lies exactly where the code looks for it;
  // the number is free, which lets a test build an old history without waiting.
  fs::path seed(std::uint64_t secs, const std::string& bytes) {
    const auto p = backup_file(root.path(), qid, ts(secs));
    write_bytes(p, bytes);
    return p;
  }
};

TEST_F(Backups, EmptyTextMakesNoBackup) {
  auto r = backup_question(root.path(), qid, "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Not even the folder is made, since the empty text is turned away before any directory is
  // created.
  EXPECT_FALSE(fs::exists(root / ".index"));
}

TEST_F(Backups, SameSecondGetsConsecutiveNames) {
  auto a = backup_question(root.path(), qid, "one");
  auto b = backup_question(root.path(), qid, "two");
  ASSERT_TRUE(a && *a && b && *b);
  const auto sa = std::stoull((*a)->stem().string()), sb = std::stoull((*b)->stem().string());
  EXPECT_EQ((*a)->stem().string().size(), 20u);
  EXPECT_TRUE(sb == sa + 1 || sb > sa);  // the next second if the clock moved on meanwhile
  EXPECT_EQ(read_bytes(**b), "two");
}

TEST_F(Backups, RetentionKeepsTwentyNewest) {
  // The seeds are 101 to 120, far below the real clock, so the new backup is the newest and 101 is
  // the one pruned.
  for (int i = 1; i <= 20; ++i) seed(100 + i, "v" + std::to_string(i));
  auto r = backup_question(root.path(), qid, "newest");  // the 21st
  ASSERT_TRUE(r && *r);
  const auto names = names_in(backup_dir(root.path(), qid));
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.front(), ts(102) + ".lrq");  // the oldest went
  EXPECT_TRUE(fs::exists(**r));
}

// Pruning frees the oldest name; a burst of saves within that second must
// still name every new backup after the newest, or it is pruned next.
TEST_F(Backups, ANewBackupSortsAfterTheNewestEvenWhenPruningFreedAnOlderName) {
  const std::uint64_t now = os::now_secs();
  // The seeds fill now to now + 19, as a burst of saves would. The first new backup lands at or
  // above now + 20 and its pruning frees now; without the step past the newest, the second would
  // take that name and be pruned at once. Three saves push out v0 to v2, which leaves v3 to v22.
  for (std::uint64_t i = 0; i < 20; ++i) seed(now + i, "v" + std::to_string(i));
  for (int i = 20; i < 23; ++i) {
    auto r = backup_question(root.path(), qid, "v" + std::to_string(i));
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE(fs::exists(**r)) << "the backup just written survives its own pruning";
  }
  const auto names = names_in(backup_dir(root.path(), qid));
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(read_bytes(backup_dir(root.path(), qid) / names.back()), "v22");
  EXPECT_EQ(read_bytes(backup_dir(root.path(), qid) / names.front()), "v3");
}

TEST_F(Backups, NonUtf8BackupIsQuarantinedAndOldestGoodDeleted) {
  // With 21 good files and one bad there are 22 candidates. The bad one is moved, 21 remain, and
  // one good file, 101, is deleted to reach 20.
  for (int i = 1; i <= 21; ++i) seed(100 + i, "good");
  seed(50, "bad \xff\xfe bytes");
  ASSERT_TRUE(prune_question_backups(root.path(), qid));
  const auto kept = names_in(backup_dir(root.path(), qid));
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), ts(102) + ".lrq");
  EXPECT_EQ(names_in(root / ".index/corrupt/q-1"), std::vector<std::string>{ts(50) + ".lrq"});
  EXPECT_EQ(read_bytes(root / ".index/corrupt/q-1" / (ts(50) + ".lrq")), "bad \xff\xfe bytes");
}

TEST_F(Backups, TwentyCandidatesAreLeftAloneAndStrangeNamesIgnored) {
  for (int i = 1; i <= 19; ++i) seed(100 + i, "good");
  // This makes exactly 20 candidates, so pruning stops before it reads any content and the bad
  // file stays. The three odd names below bring the folder to 23 files.
  seed(10, "bad \xff");
  write_bytes(backup_dir(root.path(), qid) / "123.lrq", "short name");
  write_bytes(backup_dir(root.path(), qid) / (ts(1) + ".txt"), "other extension");
  write_bytes(backup_dir(root.path(), qid) / "notes.md", "other");
  ASSERT_TRUE(prune_question_backups(root.path(), qid));
  EXPECT_EQ(names_in(backup_dir(root.path(), qid)).size(), 23u);
  EXPECT_FALSE(fs::exists(root / ".index/corrupt"));
  auto revs = list_question_revisions(root.path(), qid);
  ASSERT_TRUE(revs);
  ASSERT_EQ(revs->size(), 19u);  // neither the corrupt one nor the strange names
  EXPECT_EQ(revs->front(), ts(119));
  EXPECT_EQ(revs->back(), ts(101));
}

TEST_F(Backups, MissingDirectoryIsNoError) {
  EXPECT_TRUE(prune_question_backups(root.path(), qid));
  auto revs = list_question_revisions(root.path(), qid);
  ASSERT_TRUE(revs);
  EXPECT_TRUE(revs->empty());
  // The capital letter fails the id check, so this is an error, unlike the missing directory.
  EXPECT_FALSE(backup_question(root.path(), "Bad", "x"));
}

TEST(WriteIfUnchanged, WritesOnlyWhenHashMatches) {
  TempDir dir;
  const auto target = dir / "q.lrq";
  // The CRLF matters: the hash is taken as if the line ended in LF, so hex_lf("line\n") matches
  // this file further down.
  write_bytes(target, "line\r\n");
  auto changed = write_if_unchanged(target, "mine", sha256::hex_lf("other"));
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->written);
  EXPECT_EQ(changed->found_hash, sha256::hex_lf("line\n"));
  EXPECT_EQ(read_bytes(target), "line\r\n");
  // A single name shows that the refused write left no temporary file beside the target.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.lrq"});
  auto written = write_if_unchanged(target, "mine", sha256::hex_lf("line\n"));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->written);
  EXPECT_EQ(read_bytes(target), "mine");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.lrq"});
}

}  // namespace
}  // namespace lorvix::save
