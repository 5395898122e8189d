// The blocking and the bounded use of the lock file, the no-link and the
// no-create rules; the non-blocking use is process_lock's, tested there.
#include "app/base/os/file_lock.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/budgets.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::os {
namespace {

using test_support::TempDir;

TEST(FileLock, ABlockingLockWaitsForTheHolder) {
  TempDir dir;
  const auto path = dir / ".lock";
  auto holder = FileLock::open(path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->lock());
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    auto second = FileLock::open(path);
    ASSERT_TRUE(second);
    // The second open has its own open file description, so its flock conflicts with the holder's
    // even inside one process.
    EXPECT_EQ(second->try_lock().value(), false);
    ASSERT_TRUE(second->lock());
    taken = true;
  });
  // Gives the waiter time to reach its blocking call. A waiter that starts late cannot fail the
  // check below, since the lock is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken.load()) << "taken while the holder still had it";
  holder = FileLock::open(dir / "other.lock");  // the first lock is dropped here
  waiter.join();
  EXPECT_TRUE(taken.load());
}

TEST(FileLock, ABoundedLockGivesUpOrTakesItWhenTheHolderLetsGo) {
  TempDir dir;
  const auto path = dir / ".lock";
  auto holder = FileLock::open(path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->lock());
  auto waiter = FileLock::open(path);
  ASSERT_TRUE(waiter);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter->lock_within(std::chrono::milliseconds(50)).value(), false);
  // False is returned only once the deadline has passed, so the full 50 ms must have gone by.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder = FileLock::open(dir / "other.lock");
  });
  // The limit is only an upper bound: the call returns at the first ask that succeeds after the
  // other thread lets go.
  EXPECT_EQ(waiter->lock_within(test_support::budget::kProcessExit).value(), true);
  letting_go.join();
}

TEST(FileLock, SharedHoldersTogetherAndNeverBesideTheExclusiveOne) {
  TempDir dir;
  const auto path = dir / ".lock";
  // Each call opens the file anew, so the three locks below compete as separate processes would.
  auto open = [&] {
    auto lock = FileLock::open(path);
    EXPECT_TRUE(lock);
    return std::move(*lock);
  };
  FileLock reader = open(), other_reader = open(), writer = open();
  // With a limit of zero the lock is asked for once, without sleeping; both readers must get it at
  // that first try.
  EXPECT_EQ(reader.lock_shared_within(std::chrono::milliseconds(0)).value(), true);
  EXPECT_EQ(other_reader.lock_shared_within(std::chrono::milliseconds(0)).value(), true);
  EXPECT_EQ(writer.lock_within(std::chrono::milliseconds(20)).value(), false);
  // Assigning a fresh open drops the shared lock held before and takes none. Both readers have to
  // let go, because a single shared holder is enough to keep the writer out.
  reader = open();
  other_reader = open();
  EXPECT_EQ(writer.lock_within(std::chrono::milliseconds(0)).value(), true);
  // The reverse case: the writer now holds the lock exclusively, so a reader is refused after its
  // 20 ms.
  EXPECT_EQ(reader.lock_shared_within(std::chrono::milliseconds(20)).value(), false);
}

TEST(FileLock, RefusesALinkWhenAskedTo) {
  TempDir dir;
  // The link's target does not exist, so an open that followed the link would create it. That
  // makes the missing file below proof that nothing was made through the link.
  std::filesystem::create_symlink(dir / "elsewhere", dir / ".render.lock");
  auto refused = FileLock::open(dir / ".render.lock", {.mode = 0666, .follow_links = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  // This open follows the link and creates the target, so it has to come after the check that the
  // target is missing.
  EXPECT_TRUE(FileLock::open(dir / ".render.lock")) << "followed by default";
}

// A lock taken on a file that others replace (a marker) must not bring a
// removed one back as an empty file.
TEST(FileLock, MakesNoFileWhenAskedNotTo) {
  TempDir dir;
  auto missing = FileLock::open(dir / "marker", {.create = false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(dir / "marker"));
  test_support::write_bytes(dir / "marker", "x");
  // The same options succeed once the file is there, so the failure above came from the missing
  // file alone.
  auto there = FileLock::open(dir / "marker", {.create = false});
  ASSERT_TRUE(there);
  EXPECT_EQ(there->try_lock().value(), true);
}

}  // namespace
}  // namespace lorvix::os
