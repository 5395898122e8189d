// The blocking use of the lock file and the no-link rule; the non-blocking
// use is process_lock's, tested there.
#include "app/base/os/file_lock.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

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
    EXPECT_EQ(second->try_lock().value(), false);
    ASSERT_TRUE(second->lock());
    taken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken.load()) << "taken while the holder still had it";
  holder = FileLock::open(dir / "other.lock");  // the first lock is dropped here
  waiter.join();
  EXPECT_TRUE(taken.load());
}

TEST(FileLock, RefusesALinkWhenAskedTo) {
  TempDir dir;
  std::filesystem::create_symlink(dir / "elsewhere", dir / ".render.lock");
  auto refused = FileLock::open(dir / ".render.lock", {.mode = 0666, .follow_links = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_TRUE(FileLock::open(dir / ".render.lock")) << "followed by default";
}

}  // namespace
}  // namespace lorvix::os
