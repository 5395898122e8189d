// The file system's clock against the times of real files, with the
// program's clock set a year and more ahead.
#include "app/base/os/file_clock.hpp"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/dir_stamp.hpp"
#include "app/base/os/file.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::os {
namespace {

using test_support::TempDir;
using test_support::write_bytes;

constexpr auto kAhead = std::chrono::hours(24 * 400);

// A file written just now is just written by the file clock, whatever the
// program's clock says; so a folder changed just now has not settled.
TEST(FileClock, ReadsTheTimesFilesGetNotTheProgramsClock) {
  TempDir dir;
  testing::ManualClock clock;
  clock.advance(kAhead);
  auto base = open_dir_beneath(dir.path(), "");
  ASSERT_TRUE(base);

  FileClock files(dir.path());
  const std::int64_t now = files.now_secs();
  write_bytes(dir / "a.lrq", "a");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.lrq").c_str(), &st), 0);
  EXPECT_LE(now, st.st_mtim.tv_sec);
  EXPECT_GE(now + 2, st.st_mtim.tv_sec);

  const auto changed = dir_stamp_at(*base, "");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(settled(*changed, files.now_secs()));
  EXPECT_TRUE(settled(*changed, static_cast<std::int64_t>(now_secs())));  // what the program's clock would say

  // A read leaves nothing behind, and where the system makes unnamed files
  // (as here) the folder keeps its stamp.
  FileClock again(dir.path());
  (void)again.now_secs();
  const auto after = dir_stamp_at(*base, "");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *changed);
  const auto listed = list_dir(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// Where no file can be made, the program's clock is all there is.
TEST(FileClock, FallsBackToTheProgramsClockWhereNoFileCanBeMade) {
  TempDir dir;
  testing::ManualClock clock;
  clock.advance(kAhead);
  FileClock files(dir / "missing");
  EXPECT_NEAR(files.now_secs(), static_cast<double>(now_secs()), 1.0);
}

}  // namespace
}  // namespace lorvix::os
