/*
 * Drives acquire through a first launch, a later launch and a launch after the first owner has
 * gone, then checks that it refuses a folder with wider permissions and that decode reads back
 * only what encode wrote. Launches arrive on the listener thread, so the tests gather them in a
 * mutex-guarded Received and wait on its condition variable.
 */
#include "app/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/scratch.hpp"

namespace lorvix::shell::single_instance {
namespace {

struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Launch> launches;
};

// The callback holds a reference to `r`, so each Received is declared before the Instance that
// calls it and is destroyed after it.
Callback collect(Received& r) {
  return [&r](Launch l) {
    std::lock_guard lock(r.mutex);
    r.launches.push_back(std::move(l));
    r.cv.notify_all();
  };
}

// flock locks belong to the open file, so a second acquire in this process
// behaves like a second launch.
TEST(SingleInstance, ALaterLaunchHandsOverAndTheNextOwnerTakesOver) {
  test_support::TempDir tmp;
  const auto dir = tmp / "run";
  Received first_got;
  auto first = acquire(dir, {{"prog"}, "/"}, collect(first_got));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Instance>>(*first));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Received unused;
  // The third argument is built with an explicit length of 3, since a plain literal would stop at
  // its zero byte; it shows that arguments need not be text.
  const Launch later{{"prog", "lorvix://a", std::string("\xff\x00z", 3)}, "/work dir"};
  auto second = acquire(dir, later, collect(unused));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  {
    std::unique_lock lock(first_got.mutex);
    // The predicate is tested before the first wait, so a launch delivered before this line is not
    // missed.
    ASSERT_TRUE(first_got.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !first_got.launches.empty(); }));
    EXPECT_EQ(first_got.launches[0].argv, later.argv);
    EXPECT_EQ(first_got.launches[0].cwd, later.cwd);
  }

  // Once the first owner is gone (its socket file left behind), the next launch owns the lock.
  first->emplace<HandedOver>();
  Received third_got;
  auto third = acquire(dir, {{"prog"}, "/"}, collect(third_got));
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Instance>>(*third));
}

TEST(SingleInstance, RefusesAFolderOthersCanReach) {
  test_support::TempDir tmp;
  const auto dir = tmp / "open";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Received r;
  auto refused = acquire(dir, {{"prog"}, "/"}, collect(r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "单实例目录不是本用户的私有目录：" + dir.string());
}

TEST(SingleInstance, HandOverBytesRoundTripAndMalformedOnesAreRefused) {
  const Launch l{{"a", "", "lorvix://x?y=1"}, "/tmp"};
  auto back = decode(encode(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, l.argv);
  EXPECT_EQ(back->cwd, l.cwd);
  std::string bytes = encode(l);
  // One byte short, one byte too many and a changed four-byte start must each be refused.
  EXPECT_FALSE(decode(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(decode(bytes + "x"));
  EXPECT_FALSE(decode("XXXX" + bytes.substr(4)));
  std::string huge_count = bytes.substr(0, 4) + std::string("\xff\xff\xff\x7f", 4);
  EXPECT_FALSE(decode(huge_count));
}

}  // namespace
}  // namespace lorvix::shell::single_instance
