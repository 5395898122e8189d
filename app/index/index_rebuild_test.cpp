// The rebuild beside the old index, on real database files: what readers of
// this process and of another one read while it runs, and what writers that
// wrote meanwhile find after it.
#include "app/index/index_rebuild.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/os/file.hpp"
#include "app/index/index.hpp"
#include "app/index/index_test_support.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/storage/folders.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/child_process.hpp"

namespace lorvix::index_test {
namespace {

using test_support::ChildProcess;
using test_support::wait_until;

// A child run of the same test: "<what>|<library root>".
constexpr const char* kChild = "LORVIX_REBUILD_TEST_CHILD";

std::string source_of(std::string_view id) { return fmt::format("items/{}.q/source.lrq", id); }

// The text the index holds for `qid` when its file is live, else "<none>".
std::string live_raw(const fs::path& root, std::string_view qid) {
  auto idx = index::Index::open_reader(root);
  if (!idx) return "<error: " + idx.error().message + ">";
  return scalar(idx->conn(), fmt::format("SELECT d.raw FROM docs d JOIN files f ON f.path=d.src_file "
                                         "WHERE d.qid='{}' AND f.tombstoned=0",
                                         qid));
}

// A save as the save path makes one: the source first, then its rows in the
// library's index.
void save(const fs::path& root, std::string_view id, const std::string& text) {
  const std::string rel = source_of(id);
  fs::create_directories((root / rel).parent_path());
  ASSERT_TRUE(os::atomic_write(root / rel, text));
  auto idx = index::Index::open(root);
  ASSERT_TRUE(idx) << idx.error();
  std::vector<std::string> fragments;
  scan_cmds::split_fragments(text, fragments);
  auto indexed = idx->index_file(root / rel, rel, text, fragments);
  ASSERT_TRUE(indexed) << indexed.error();
}

// A deletion as the scan records one: the source gone, its rows kept
// tombstoned for recovery.
void remove_source(const fs::path& root, std::string_view id) {
  const std::string rel = source_of(id);
  fs::remove(root / rel);
  auto idx = index::Index::open(root);
  ASSERT_TRUE(idx) << idx.error();
  scan_cmds::refresh_files(*idx, {rel}, {rel});
}

struct Write {
  const char* name;
  std::function<void(const fs::path& root)> make;
  std::function<void(const fs::path& root)> check;  // after the rebuild
};

const std::vector<Write>& writes() {
  static const std::vector<Write> table = {
      {"new question",
       [](const fs::path& root) { save(root, "qn", question("qn", "重建时新建的题")); },
       [](const fs::path& root) { EXPECT_NE(live_raw(root, "qn").find("重建时新建的题"), std::string::npos); }},
      {"edited question",
       [](const fs::path& root) { save(root, "q1", question("q1", "重建时改过的题")); },
       [](const fs::path& root) { EXPECT_NE(live_raw(root, "q1").find("重建时改过的题"), std::string::npos); }},
      // More than the swap takes while writers wait: most are caught up
      // with while they go on.
      {"hundred new questions",
       [](const fs::path& root) {
         for (int n = 0; n < 100; ++n) save(root, fmt::format("qm{}", n), question(fmt::format("qm{}", n), "成批导入的题"));
       },
       [](const fs::path& root) {
         for (int n = 0; n < 100; ++n) EXPECT_NE(live_raw(root, fmt::format("qm{}", n)), "<none>") << n;
       }},
      {"deleted question",
       [](const fs::path& root) { remove_source(root, "q2"); },
       [](const fs::path& root) { EXPECT_EQ(live_raw(root, "q2"), "<none>"); }},
  };
  return table;
}

const Write* write_named(std::string_view name) {
  for (const auto& w : writes())
    if (name == w.name) return &w;
  return nullptr;
}

// The library: q1 and q2 indexed; q1's file then changed on disk, so that
// the old index and the rebuilt one tell apart.
void make_library(const fs::path& root) {
  write_old(root / source_of("q1"), question("q1", "旧的题干"));
  write_old(root / source_of("q2"), question("q2", "第二题"));
  ASSERT_TRUE(scan_cmds::build_index(root));
  write_old(root / source_of("q1"), question("q1", "磁盘上的新题干"), kOld + 10);
}

// A child run of this same test that does `what` to the library.
struct ChildRun {
  std::vector<std::string> args;
  ChildProcess::Options options;
};
ChildRun child_run(const fs::path& root, const std::string& what) {
  ChildRun run;
  for (char** e = environ; *e != nullptr; ++e) run.options.env.emplace_back(*e);
  run.options.env.push_back(std::string(kChild) + "=" + what + "|" + root.string());
  run.options.out = root.parent_path() / "child.out";
  run.options.err = root.parent_path() / "child.err";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  run.args = {fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())};
  return run;
}
constexpr const char* kSelf = "/proc/self/exe";

// Whether `pid` waits for a file lock (its line in /proc/locks is marked "->").
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  const std::string mark = fmt::format(" {} ", pid);
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(mark) != std::string::npos) return true;
  return false;
}

// In a child run: the job it was started for, and true.
bool child_part() {
  const char* job = std::getenv(kChild);
  if (!job) return false;
  const std::string text(job);
  const auto bar = text.find('|');
  const std::string what = text.substr(0, bar);
  const fs::path root = text.substr(bar + 1);
  if (what == "read") {
    // What another process reads, kept in a file for the test.
    std::ofstream(root.parent_path() / "child-read.txt") << live_raw(root, "q1");
  } else if (what == "tree then save") {
    // As a pack import goes: the folder tree's turn, then a write to the
    // index within it, once the rebuild, its new index filled, waits for a
    // lock.
    if (!test_support::wait_until([&] { return fs::exists(root.parent_path() / "built"); },
                                  test_support::budget::kProcessExit))
      std::exit(2);
    auto turn = folders::TreeTurn::take(root);
    if (!turn) std::exit(2);
    std::ofstream(root.parent_path() / "holding") << "1";
    if (!test_support::wait_until([] { return waits_for_a_lock(::getppid()); }, test_support::budget::kProcessExit))
      std::exit(3);
    save(root, "qt", question("qt", "导入时写进索引的题"));
  } else if (const Write* w = write_named(what)) {
    w->make(root);
  }
  return true;
}

fs::path scratch_library(TempDir& dir) { return dir / "lib"; }

TEST(IndexRebuild, ReadersOfEveryProcessReadTheOldIndexUntilTheNewOneIsIn) {
  if (child_part()) return;
  TempDir dir;
  const fs::path root = scratch_library(dir);
  make_library(root);
  auto long_lived = index::Index::open_reader(root);
  ASSERT_TRUE(long_lived);
  auto held = index_rebuild::Lock::try_take(root);
  ASSERT_TRUE(held && *held);

  bool looked = false;
  auto build = [&](const fs::path& path, const scan_cmds::ScanOptions& options) {
    auto built = scan_cmds::build_index(path, options);
    // The new index is complete; the old one is still what everyone reads.
    EXPECT_NE(live_raw(root, "q1").find("旧的题干"), std::string::npos);
    EXPECT_NE(scalar(long_lived->conn(), "SELECT raw FROM docs WHERE qid='q1'").find("旧的题干"), std::string::npos);
    const ChildRun run = child_run(root, "read");
    ChildProcess other(kSelf, run.args, run.options);
    EXPECT_EQ(other.wait_for(test_support::budget::kProcessExit), 0);
    EXPECT_NE(read_bytes(dir / "child-read.txt").find("旧的题干"), std::string::npos);
    looked = true;
    return built;
  };
  auto rebuilt = index_rebuild::rebuild(**held, root, {}, build);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  ASSERT_TRUE(looked);
  EXPECT_EQ(rebuilt->index.file(), index::Index::file_of(root));
  // The connection opened before reads the new index in the same file.
  EXPECT_FALSE(long_lived->conn().file_moved());
  EXPECT_NE(scalar(long_lived->conn(), "SELECT raw FROM docs WHERE qid='q1'").find("磁盘上的新题干"), std::string::npos);
  EXPECT_NE(live_raw(root, "q1").find("磁盘上的新题干"), std::string::npos);
  EXPECT_FALSE(fs::exists(index_rebuild::work_file(root)));
}

// A write to the old index while the new one is filled, and one from another
// process while the copy is about to go in (it waits for the copy, then
// lands in the new index): each is in the rebuilt index.
TEST(IndexRebuild, WritesMadeDuringTheRebuildAreInTheRebuiltIndex) {
  if (child_part()) return;
  for (const bool at_the_copy : {false, true}) {
    for (const auto& w : writes()) {
      SCOPED_TRACE(fmt::format("{} {}", w.name, at_the_copy ? "from another process at the copy" : "during the fill"));
      TempDir dir;
      const fs::path root = scratch_library(dir);
      make_library(root);
      auto held = index_rebuild::Lock::try_take(root);
      ASSERT_TRUE(held && *held);
      auto build = [&](const fs::path& path, const scan_cmds::ScanOptions& options) {
        auto built = scan_cmds::build_index(path, options);
        if (!at_the_copy) w.make(root);
        return built;
      };
      std::optional<ChildProcess> writer;
      if (at_the_copy) {
        index_rebuild::test_hooks::set_before_copy([&] {
          const ChildRun run = child_run(root, w.name);
          writer.emplace(kSelf, run.args, run.options);
          // Held off until the copy is in, or done before it (and lost).
          EXPECT_TRUE(wait_until(
              [&] { return waits_for_a_lock(writer->pid()) || writer->wait_for(std::chrono::milliseconds(0)); },
              test_support::budget::kProcessExit));
        });
      }
      auto rebuilt = index_rebuild::rebuild(**held, root, {}, build);
      index_rebuild::test_hooks::set_before_copy(nullptr);
      ASSERT_TRUE(rebuilt) << rebuilt.error();
      if (writer) {
        EXPECT_EQ(writer->wait_for(test_support::budget::kProcessExit), 0) << read_bytes(dir / "child.err");
      }
      w.check(root);
      // What the rebuild found on disk is there too.
      if (std::string_view(w.name) != "edited question") {
        EXPECT_NE(live_raw(root, "q1").find("磁盘上的新题干"), std::string::npos);
      }
    }
  }
}

// A writer of another process that holds the folder tree's turn and then
// writes to the index, as an import does, while the rebuild comes to its
// swap: neither waits for the other for ever.
TEST(IndexRebuild, AWriterInTheFolderTreesTurnAndTheSwapBothFinish) {
  if (child_part()) return;
  TempDir dir;
  const fs::path root = scratch_library(dir);
  make_library(root);
  const ChildRun run = child_run(root, "tree then save");
  ChildProcess writer(kSelf, run.args, run.options);
  auto held = index_rebuild::Lock::try_take(root);
  ASSERT_TRUE(held && *held);
  auto build = [&](const fs::path& path, const scan_cmds::ScanOptions& options) {
    auto built = scan_cmds::build_index(path, options);
    write_bytes(dir / "built", "1");
    EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "holding"); }, test_support::budget::kProcessExit));
    return built;
  };
  std::optional<Result<scan_cmds::ScanResult, index::Error>> rebuilt;
  std::thread rebuilding([&] { rebuilt.emplace(index_rebuild::rebuild(**held, root, {}, build)); });
  EXPECT_EQ(writer.wait_for(test_support::budget::kProcessExit), 0) << read_bytes(dir / "child.err");
  writer.kill(SIGKILL);  // the rebuild goes on if the two were stuck
  rebuilding.join();
  ASSERT_TRUE(rebuilt && *rebuilt) << rebuilt->error();
  EXPECT_NE(live_raw(root, "qt").find("导入时写进索引的题"), std::string::npos);
}

TEST(IndexRebuild, OneRebuildAtATimeAndAKilledOnesWorkFileIsSwept) {
  TempDir dir;
  const fs::path root = scratch_library(dir);
  make_library(root);
  auto first = index_rebuild::Lock::try_take(root);
  ASSERT_TRUE(first && *first);
  auto second = index_rebuild::Lock::try_take(root);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second rebuild of the library while one runs";

  // What a rebuild killed mid-way leaves: its work file beside the index.
  write_bytes(index_rebuild::work_file(root), "half a database");
  write_bytes(fs::path(index_rebuild::work_file(root).string() + "-wal"), "its log");
  index_rebuild::sweep_leftovers(root);
  EXPECT_TRUE(fs::exists(index_rebuild::work_file(root))) << "swept while a rebuild holds the lock";
  first->reset();
  ASSERT_TRUE(scan_cmds::build_index(root));
  EXPECT_FALSE(fs::exists(index_rebuild::work_file(root)));
  EXPECT_FALSE(fs::exists(index_rebuild::work_file(root).string() + "-wal"));
}

// A damaged index file cannot take the copy: the rebuild still gives a
// usable index.
TEST(IndexRebuild, ADamagedIndexFileIsReplaced) {
  TempDir dir;
  const fs::path root = scratch_library(dir);
  make_library(root);
  fs::remove(root / ".index/lib.db-wal");
  fs::remove(root / ".index/lib.db-shm");
  write_bytes(root / ".index/lib.db", std::string(8192, 'x'));
  auto held = index_rebuild::Lock::try_take(root);
  ASSERT_TRUE(held && *held);
  auto rebuilt = index_rebuild::rebuild(**held, root, {});
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(rebuilt->index.stats()->first, 2);
  EXPECT_NE(live_raw(root, "q1").find("磁盘上的新题干"), std::string::npos);
}

}  // namespace
}  // namespace lorvix::index_test
