// Lock files between two processes and within one process.
#include "app/base/process_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::process_lock {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

TEST(ProcessLock, SecondOpenInOneProcessIsBusyUntilReleased) {
  TempDir dir;
  const auto path = dir / "lib.lock";
  write_bytes(path, "keep me");
  auto first = try_lock_file(path);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->state, LockState::acquired);
  // The same process must conflict with itself here, so the lock has to belong to the open file;
  // classic fcntl record locks belong to the process and would let this second attempt through.
  auto second = try_lock_file(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, LockState::busy);
  EXPECT_FALSE(second->lock);
  // Destroying the HeldLock releases the lock, while `first` lives on with an empty optional.
  first->lock.reset();
  auto third = try_lock_file(path);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->state, LockState::acquired);
  third.value().lock.reset();
  EXPECT_EQ(read_bytes(path), "keep me");  // neither truncated nor removed
}

// Another process holds the lock: this one sees busy until that process ends.
TEST(ProcessLock, OtherProcessHoldingTheLockMeansBusy) {
  TempDir dir;
  const auto path = dir / "render.lock";
  // `ready` carries the child's report to the parent, `done` the parent's leave for the child to
  // end.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = try_lock_file(path);
    char c = (held && held->state == LockState::acquired) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);  // hold the lock until the parent has looked
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Waiting for this byte puts the child's attempt before the parent's. An 'n' would mean the
  // child holds nothing, and the busy check below would prove nothing.
  ASSERT_EQ(c, 'y');
  auto busy = try_lock_file(path);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->state, LockState::busy);
  (void)!::write(done[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  // The child left through _exit, which runs no destructors, so the kernel freed its lock by
  // closing its files.
  auto after = try_lock_file(path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, LockState::acquired);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(ProcessLock, MissingParentIsAnError) {
  TempDir dir;
  auto r = try_lock_file(dir / "no" / "such.lock");
  ASSERT_FALSE(r);
  // The lock file is created when missing but its parent folders are not, so the open fails with
  // ENOENT, number 2.
  EXPECT_NE(r.error().find("系统错误 2"), std::string::npos) << r.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

}  // namespace
}  // namespace lorvix::process_lock
