// Safe writes under crashes, temporary names, question-id checks, backup
// retention and quarantine, revisions and the compare-then-write.
#include "app/storage/save.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/cloud_sync/clock.hpp"
#include "app/cloud_sync/hash.hpp"
#include "app/storage/test_support.hpp"

namespace lorvix::save {
namespace {

using storage_test::names_in;
using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;

std::string ts(std::uint64_t secs) { return fmt::format("{:020}", secs); }

TEST(AtomicWrite, ReplacesTargetAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "folders.json";
  write_bytes(target, "old");
  ASSERT_TRUE(atomic_write(target, "new bytes"));
  EXPECT_EQ(read_bytes(target), "new bytes");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folders.json"});
}

TEST(AtomicWrite, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  auto r = atomic_write(dir / "nope" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, TemporaryNamesFollowTheTargetStem) {
  TempDir dir;
  std::vector<std::string> seen;
  test_hooks::set_before_rename([&](const fs::path& tmp) { seen.push_back(tmp.filename().string()); });
  ASSERT_TRUE(atomic_write(dir / ".lorvixlib", "{}"));
  ASSERT_TRUE(atomic_write(dir / "folders.json", "{}"));
  ASSERT_TRUE(atomic_write(dir / "source.lrq", "x"));
  test_hooks::set_before_rename(nullptr);
  ASSERT_EQ(seen.size(), 3u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(seen[0].starts_with("..lorvixlib.tmp-" + pid + "-")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with(".folders.tmp-" + pid + "-")) << seen[1];
  EXPECT_TRUE(seen[2].starts_with(".source.tmp-" + pid + "-")) << seen[2];
  EXPECT_FALSE(seen[2].ends_with(".lrq"));
  const auto u1 = unique_tmp(dir.path(), "media.mp4").filename().string();
  const auto u2 = unique_tmp(dir.path(), "media.mp4").filename().string();
  EXPECT_TRUE(u1.starts_with(".media.mp4.tmp-" + pid + "-"));
  EXPECT_NE(u1, u2);
}

// A temporary file left by an earlier process of the same id makes one write
// fail (and is removed); the next write takes the next name and succeeds.
TEST(AtomicWrite, StaleTemporaryOfTheSameNameFailsOneWrite) {
  TempDir dir;
  const auto probe = unique_tmp(dir.path(), "x").filename().string();
  const auto seq = std::stoull(probe.substr(probe.rfind('-') + 1));
  const auto stale = dir / fmt::format(".x.tmp-{}-{}", ::getpid(), seq + 1);
  write_bytes(stale, "left by a crash");
  auto r = atomic_write(dir / "x.json", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::file_exists);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(dir / "x.json"));
  ASSERT_TRUE(atomic_write(dir / "x.json", "new"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.json"});
}

// A child process is killed between flushing the temporary file and the rename:
// the target keeps its old bytes, and the next sweep removes the leftover.
TEST(AtomicWriteCrash, KilledBeforeRenameKeepsOldFileAndSweepCleansUp) {
  TempDir dir;
  const auto target = dir / "settings.json";
  write_bytes(target, "old content");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test_hooks::set_before_rename([](const fs::path&) { ::kill(::getpid(), SIGKILL); });
    (void)atomic_write(target, std::string(1 << 20, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(read_bytes(target), "old content");
  EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the target and the crashed writer's temporary
  EXPECT_EQ(sweep_stale_tmps(dir.path()), 1u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// Children that write in a loop are killed at arbitrary moments: every time
// the target holds one complete version.
TEST(AtomicWriteCrash, KilledAtRandomMomentsNeverLeavesPartialFile) {
  TempDir dir;
  const auto target = dir / "q.lrq";
  const std::string a(300000, 'a'), b(200000, 'b');
  write_bytes(target, a);
  for (int round = 0; round < 8; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)atomic_write(target, i % 2 ? a : b);
    }
    ::usleep(2000 + 3000 * round);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string now = read_bytes(target);
    EXPECT_TRUE(now == a || now == b) << "partial file of " << now.size() << " bytes";
    sweep_stale_tmps(dir.path());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.lrq"});
  }
}

TEST(AtomicWrite, SweepKeepsTemporariesOfLiveWritersAndOtherFiles) {
  TempDir dir;
  write_bytes(dir / fmt::format(".a.tmp-{}-0", ::getpid()), "mine");
  write_bytes(dir / ".a.tmp-1-0", "pid 1 is alive");
  write_bytes(dir / ".a.tmp-x-0", "not ours");
  write_bytes(dir / "a.tmp-999999-0", "no leading dot");
  EXPECT_EQ(sweep_stale_tmps(dir.path()), 0u);
  EXPECT_EQ(names_in(dir.path()).size(), 4u);
}

TEST(AtomicCreate, NeverReplacesAndNeverLeavesPartialFile) {
  TempDir dir;
  const auto target = dir / ".lorvixlib";
  ASSERT_TRUE(atomic_create(target, "first"));
  auto again = atomic_create(target, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(read_bytes(target), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".lorvixlib"});

  const auto fresh = dir / "sub" / ".lorvixlib";
  fs::create_directories(fresh.parent_path());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    test_hooks::set_before_rename([](const fs::path&) { ::kill(::getpid(), SIGKILL); });
    (void)atomic_create(fresh, "marker");
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(fs::exists(fresh));  // no marker rather than a partial one
  sweep_stale_tmps(fresh.parent_path());
  EXPECT_TRUE(names_in(fresh.parent_path()).empty());
}

TEST(AtomicCopy, CopiesAndFailsCleanlyOnMissingSource) {
  TempDir dir;
  write_bytes(dir / "src.pdf", std::string(200000, 'p'));
  ASSERT_TRUE(atomic_copy(dir / "src.pdf", dir / "out.pdf"));
  EXPECT_EQ(read_bytes(dir / "out.pdf"), std::string(200000, 'p'));
  EXPECT_FALSE(atomic_copy(dir / "missing", dir / "out2.pdf"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.pdf", "src.pdf"}));
}

TEST(QuestionId, Validation) {
  struct Case {
    std::string id;
    bool ok;
  };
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
  const std::uint64_t now = cloud_sync::now_secs();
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
  EXPECT_FALSE(backup_question(root.path(), "Bad", "x"));
}

TEST(WriteIfUnchanged, WritesOnlyWhenHashMatches) {
  TempDir dir;
  const auto target = dir / "q.lrq";
  write_bytes(target, "line\r\n");
  auto changed = write_if_unchanged(target, "mine", cloud_sync::hash::source_hash("other"));
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->written);
  EXPECT_EQ(changed->found_hash, cloud_sync::hash::source_hash("line\n"));
  EXPECT_EQ(read_bytes(target), "line\r\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.lrq"});
  auto written = write_if_unchanged(target, "mine", cloud_sync::hash::source_hash("line\n"));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->written);
  EXPECT_EQ(read_bytes(target), "mine");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.lrq"});
}

TEST(SourceHash, NormalisesLineEndings) {
  EXPECT_EQ(cloud_sync::hash::source_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(cloud_sync::hash::source_hash("a\r\nb\rc"), cloud_sync::hash::source_hash("a\nb\nc"));
}

}  // namespace
}  // namespace lorvix::save
