// Snapshots checked with the system's gzip and tar: header bytes, content,
// retention, the background due rule and two snapshots in one second.
#include "app/storage/snapshot.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/storage/test_support.hpp"

namespace lorvix::snapshot {
namespace {

using storage_test::names_in;
using storage_test::read_bytes;
using storage_test::TempDir;
using storage_test::write_bytes;

// Runs a shell command; its standard output, or none when it failed.
std::optional<std::string> shell(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  // release() gives up the pipe before pclose, so the deleter does not close it a second time. The
  // exit status is known only here; any non-zero value, a failed pclose included, gives none.
  if (::pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(Snapshot, ArchivesExactlyTheQuestionSources) {
  TempDir dir;
  // "items/", 120 letters and "/q.lrq" make 132 bytes, more than the 100-byte name field of a tar
  // header, so this name tests the handling of long paths.
  std::string long_dir(120, 'd');
  write_bytes(dir / "items/b.q/source.lrq", "b");
  write_bytes(dir / "items/a.q/source.lrq", "题目 a");
  write_bytes(dir / "items/a.q/assets/x.png", "png");
  write_bytes(dir / ("items/" + long_dir + "/q.lrq"), "long");
  write_bytes(dir / "folders.json", "{}");
  write_bytes(dir / ".lorvixlib", "{}");
  write_bytes(dir / ".index/backup/q.lrq", "old");
  write_bytes(dir / "_draft.lrq", "draft");

  auto snap = snapshot_library_at(dir.path(), 1700000000);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(*snap, dir / ".index/snapshot/00000000001700000000.tar.gz");
  std::string bytes = read_bytes(*snap);
  ASSERT_GE(bytes.size(), 10u);
  // The length is given because the header holds zero bytes; read as a C string it would end after
  // three.
  EXPECT_EQ(bytes.substr(0, 10), std::string(reinterpret_cast<const char*>(kGzipHeader), 10));
  EXPECT_TRUE(shell("gzip -t " + quoted(*snap)));
  auto listing = shell("tar -tzf " + quoted(*snap));
  ASSERT_TRUE(listing);
  // Comparing the whole text checks the order too: a.q comes first though b.q was written before
  // it. The image, folders.json and _draft.lrq must be absent.
  EXPECT_EQ(*listing, "items/a.q/source.lrq\nitems/b.q/source.lrq\nitems/" + long_dir + "/q.lrq\n");
  ASSERT_TRUE(shell("mkdir " + quoted(dir / "out") + " && tar -xzf " + quoted(*snap) + " -C " + quoted(dir / "out")));
  EXPECT_EQ(read_bytes(dir / "out/items/a.q/source.lrq"), "题目 a");
  EXPECT_EQ(read_bytes(dir / ("out/items/" + long_dir + "/q.lrq")), "long");
  EXPECT_EQ(read_bytes(dir / ".index/.last-snapshot"), "1700000000");
}

TEST(Snapshot, EmptyLibraryGivesAnEmptyArchive) {
  TempDir dir;
  auto snap = snapshot_library_at(dir.path(), 5);
  ASSERT_TRUE(snap) << snap.error();
  // Equality with "" means tar succeeded and printed nothing; a failed command gives none, which
  // compares unequal.
  EXPECT_EQ(shell("tar -tzf " + quoted(*snap)), "");
}

TEST(Snapshot, KeepsTheTenNewestAndLeavesOtherFilesAlone) {
  TempDir dir;
  write_bytes(dir / "a.lrq", "a");
  write_bytes(dir / ".index/snapshot/123.tar.gz", "x");
  write_bytes(dir / ".index/snapshot/notes.txt", "x");
  // Eleven runs are one more than kKept, so the snapshot of t = 1 goes and 2 to 11 stay.
  // 123.tar.gz lacks the 20 digits and does not count towards the ten.
  for (std::uint64_t t = 1; t <= 11; ++t) ASSERT_TRUE(snapshot_library_at(dir.path(), t));
  auto names = names_in(dir / ".index/snapshot");
  std::vector<std::string> expected = {".lock", "123.tar.gz"};
  for (std::uint64_t t = 2; t <= 11; ++t) expected.push_back(snapshot_name(t));
  expected.push_back("notes.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(read_bytes(dir / ".index/.last-snapshot"), "11");
}

TEST(Snapshot, BackgroundDueRule) {
  TempDir dir;
  const std::uint64_t now = 2000000;
  EXPECT_TRUE(snapshot_due(dir.path(), now));  // no marker
  struct Case {
    std::string marker;
    bool due;
  };
  // The bound is strict: with now at 2000000, a marker of 1395200 is exactly one interval old and
  // not due, while one second older is. For the marker ten seconds ahead, an unsigned now - marker
  // would wrap to a huge age.
  const Case cases[] = {
      {std::to_string(now - 604800), false}, {std::to_string(now - 604801), true}, {"", true},
      {"abc", true},                         {" +1 \n", true},                      {std::to_string(now + 10), false},
  };
  for (const auto& c : cases) {
    write_bytes(dir / ".index/.last-snapshot", c.marker);
    EXPECT_EQ(snapshot_due(dir.path(), now), c.due) << c.marker;
  }
}

// Two snapshots in one second name the same file: a snapshot waits while
// another one (here: another process's, by its lock) is writing.
TEST(Snapshot, WaitsForARunningSnapshotOfTheSameLibrary) {
  TempDir dir;
  write_bytes(dir / "a.lrq", "a");
  fs::create_directories(dir / ".index/snapshot");
  int fd = ::open((dir / ".index/snapshot/.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so a second open of .lock is held off even within
  // this process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  library::LibResult<fs::path> result = fail(library::Error::io("not run"));
  std::thread t([&] {
    result = snapshot_library_at(dir.path(), 42);
    done = true;
  });
  // A slow thread cannot fail the two checks below, as it has then written nothing yet. They are
  // EXPECTs because returning with the thread unjoined would call std::terminate.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_FALSE(fs::exists(dir / ".index/snapshot" / snapshot_name(42)));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // result is a plain variable; join orders the thread's write before the reads below.
  t.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(shell("gzip -t " + quoted(*result)));
}

}  // namespace
}  // namespace lorvix::snapshot
