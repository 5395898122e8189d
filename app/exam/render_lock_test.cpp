// The render lock across processes: the file's format, contention with a
// second process, take-over and refusal of legacy files, link refusals and
// the reading rules of the metadata.
#include "app/exam/render_lock.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/logging/sink.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::exam::render {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// Holds only for a lock taken in the test process itself; a forked child that takes it writes its
// own id instead.
std::string own_content() { return fmt::format("version=2\npid={}\n", ::getpid()); }

// A process id that certainly ended: a child that exited and was reaped.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  // `_exit` leaves without running the exit handlers and stdio flushes that the child inherited
  // from the test runner.
  if (child == 0) ::_exit(0);
  // The wait is needed: an unreaped child remains as a zombie, and signal 0 still reaches a
  // zombie, so its id would be judged alive.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

class RenderLock : public ::testing::Test {
 protected:
  // Spelled out instead of taken from kLockFileName, so a change of that constant makes the tests
  // fail.
  fs::path lock_file() const { return dir.path() / ".render.lock"; }
  TempDir dir;
};

TEST_F(RenderLock, WritesItsPidKeepsTheFileAndIsTakenOverAfterwards) {
  {
    // The lock lives in the inner scope, so the closing brace releases it before the file is read
    // again.
    auto lock = acquire_exam_lock(dir.path());
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(read_bytes(lock_file()), own_content());
  }
  EXPECT_EQ(read_bytes(lock_file()), own_content());  // released, still there
  // The file now names a process that is still running, this one, and the take succeeds all the
  // same: a released lock is free whatever its version 2 content says.
  auto again = acquire_exam_lock(dir.path());
  ASSERT_TRUE(again) << again.error();
}

TEST_F(RenderLock, ASecondProcessIsRefusedAtOnceNamingTheHolder) {
  // Two pipes put the processes in order: the child reports on `ready` after its attempt, then
  // keeps the lock by blocking on `release` until the parent writes a byte.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Taken after the fork, so the open file belongs to the child alone. A lock taken before it
    // would be shared through the inherited descriptor and would outlast the child.
    auto lock = acquire_exam_lock(dir.path());
    const char c = lock ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    char wait;
    (void)::read(release[0], &wait, 1);
    ::_exit(0);
  }
  char c = 0;
  // Reading 'y' proves the child holds the lock before the parent tries, so the refusal does not
  // depend on timing.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto refused = acquire_exam_lock(dir.path());
  ASSERT_FALSE(refused);
  // The pid shown is the child's, so the refused side reads the holder's line without having the
  // lock.
  EXPECT_EQ(refused.error(), fmt::format("[E_CMD_CONFLICT] build dir {} 已被另一渲染占用(锁文件 {}, pid={}, alive)",
                                         dir.path().string(), lock_file().string(), child));

  (void)::write(release[1], "x", 1);
  // The child leaves through `_exit`, which runs no destructors. Its lock ends because the kernel
  // closes its descriptors, so the parent must see the exit before it tries again.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto taken = acquire_exam_lock(dir.path());  // the holder's end released it
  ASSERT_TRUE(taken) << taken.error();
  // The child's id has been replaced by that of the new holder.
  EXPECT_EQ(read_bytes(lock_file()), own_content());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(RenderLock, LinksAreRefused) {
  // The target exists and is an ordinary file, so the refusal can only come from the link itself.
  write_bytes(dir / "elsewhere", "");
  fs::create_symlink(dir / "elsewhere", lock_file());
  auto symlinked = acquire_exam_lock(dir.path());
  ASSERT_FALSE(symlinked);
  // Just the start is compared, since the system's own error text follows.
  EXPECT_TRUE(
      symlinked.error().text().starts_with(fmt::format("[E_CMD_IO] 打开锁文件 {} 失败: ", lock_file().string())))
      << symlinked.error();

  // Removes the symlink, not the file it points to.
  fs::remove(lock_file());
  write_bytes(lock_file(), "");
  // Both names now lead to one file, which gives the link count of 2 in the message.
  fs::create_hard_link(lock_file(), dir / "second-name");
  auto linked = acquire_exam_lock(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), fmt::format("[E_CMD_IO] 锁文件 {} 不能是硬链接（link count=2）", lock_file().string()));
}

TEST_F(RenderLock, LegacyFilesAreJudgedByTheirPid) {
  const std::string dir_text = dir.path().string();
  const std::string lock_text = lock_file().string();
  {
    SCOPED_TRACE("a running process");
    // The parent process serves as a holder that is running and is not the test itself.
    write_bytes(lock_file(), fmt::format("pid={}\n", ::getppid()));
    auto r = acquire_exam_lock(dir.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(
        fmt::format("[E_CMD_CONFLICT] build dir {} 可能被旧版渲染占用(锁文件 {}, legacy pid={}, alive)。", dir_text,
                    lock_text, ::getppid())))
        << r.error();
    EXPECT_EQ(read_bytes(lock_file()), fmt::format("pid={}\n", ::getppid()));  // never rewritten
  }
  {
    SCOPED_TRACE("version 3 counts as legacy");
    // The pid is a living one, so this refusal shows that it is judged just as in a file without a
    // version line.
    write_bytes(lock_file(), fmt::format("version=3\npid={}\n", ::getppid()));
    EXPECT_FALSE(acquire_exam_lock(dir.path()));
  }
  {
    SCOPED_TRACE("no pid, some text");
    // Text without a pid leaves nobody to ask about, and the lock is refused rather than taken
    // over.
    write_bytes(lock_file(), "locked by someone\n");
    auto r = acquire_exam_lock(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("[E_CMD_CONFLICT] build dir {} 存在无法判定持有者的旧版锁文件(锁文件 {}, legacy "
                                     "pid=unknown)。请退出所有 Lorvix 渲染进程后重试",
                                     dir_text, lock_text));
  }
  {
    SCOPED_TRACE("a pid that is gone: taken over, logged, rewritten");
    const std::uint32_t gone = dead_pid();
    write_bytes(lock_file(), fmt::format("pid={}\n", gone));
    // The capture starts right before the attempt, so the single entry expected below belongs to
    // this take-over.
    logging::sink::ScopedCapture capture;
    auto r = acquire_exam_lock(dir.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_bytes(lock_file()), own_content());
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "info");
    EXPECT_EQ(entries[0].msg, "接管未持有 OS 锁的遗留渲染锁");
    EXPECT_EQ(entries[0].fields["previous_pid"], gone);
  }
  {
    SCOPED_TRACE("an empty file is taken over silently");
    // No pid here either, yet the outcome differs from the "some text" case: a file with no
    // content names no holder that could still be running.
    write_bytes(lock_file(), "");
    logging::sink::ScopedCapture capture;
    EXPECT_TRUE(acquire_exam_lock(dir.path()));
    EXPECT_TRUE(capture.entries().empty());
  }
}

TEST_F(RenderLock, MetadataReadingRules) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> version, pid;
  };
  // In the fourth case -3, x1 and a bare + are passed over and the next line gives 9. 4294967296
  // is one more than 32 unsigned bits can hold, so it yields no pid instead of wrapping to 0.
  const Case cases[] = {
      {"version=2\npid=42\n", 2u, 42u},
      {"pid=  42  \r\n", std::nullopt, 42u},
      {"pid=+7\n", std::nullopt, 7u},
      {"pid=-3\npid=x1\npid=+\npid=9\n", std::nullopt, 9u},  // the first line that parses
      {"pid=4294967296\n", std::nullopt, std::nullopt},     // overflow
      {" pid=5\nPID=6\n", std::nullopt, std::nullopt},       // key exactly at the start, lower case
      {"version=2", 2u, std::nullopt},                       // no final line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_bytes(lock_file(), c.text);
    os::UniqueFd fd(::open(lock_file().c_str(), O_RDONLY));
    auto meta = read_lock_metadata(fd.get());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->version, c.version);
    EXPECT_EQ(meta->pid, c.pid);
    // The length counts the bytes of the whole file, understood or not: 9 for "version=2", 7 for
    // "pid=+7" with its line feed.
    EXPECT_EQ(meta->length, c.text.size());
  }
  // The byte FF cannot occur in UTF-8, so the read as a whole fails instead of returning metadata
  // without a pid.
  write_bytes(lock_file(), "pid=\xff\n");
  os::UniqueFd fd(::open(lock_file().c_str(), O_RDONLY));
  EXPECT_FALSE(read_lock_metadata(fd.get()));
}

TEST(ProcessState, OfPids) {
  EXPECT_EQ(process_state(static_cast<std::uint32_t>(::getpid())), ProcessState::Alive);
  // `kill` with pid 0 addresses the caller's own process group and would succeed, so 0 has to be
  // sorted out before any signal is sent.
  EXPECT_EQ(process_state(0), ProcessState::Gone);
  EXPECT_EQ(process_state(0x80000000u), ProcessState::Gone);  // negative as a process id
  EXPECT_EQ(process_state(dead_pid()), ProcessState::Gone);
}

}  // namespace
}  // namespace lorvix::exam::render
