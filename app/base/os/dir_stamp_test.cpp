// Folder stamps against real changes to real folders, stamped listings, and
// the one-call open below a folder against links and odd paths.
#include "app/base/os/dir_stamp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/budgets.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::os {
namespace {

using test_support::TempDir;
using test_support::write_bytes;

// Every change to a folder's entries gives it another stamp; a file written
// again in place, or a change below a sub-folder, does not.
TEST(DirStamp, MovesWithTheFoldersEntriesOnly) {
  TempDir dir;
  write_bytes(dir / "lib/a.txt", "a");
  write_bytes(dir / "lib/sub/b.txt", "b");
  auto base = open_dir_beneath(dir.path(), "");
  ASSERT_TRUE(base);
  struct Change {
    std::string what;
    std::function<void()> make;
    bool moves;
  };
  const std::vector<Change> changes = {
      {"a file written again in place", [&] { write_bytes(dir / "lib/a.txt", "longer text"); }, false},
      {"a file added below a sub-folder", [&] { write_bytes(dir / "lib/sub/c.txt", "c"); }, false},
      {"a file added", [&] { write_bytes(dir / "lib/d.txt", "d"); }, true},
      {"a file renamed", [&] { std::filesystem::rename(dir / "lib/d.txt", dir / "lib/e.txt"); }, true},
      {"a file removed", [&] { std::filesystem::remove(dir / "lib/e.txt"); }, true},
      {"a file replaced by a rename over it",
       [&] {
         write_bytes(dir / "lib/new.txt", "x");
         std::filesystem::rename(dir / "lib/new.txt", dir / "lib/a.txt");
       },
       true},
      {"its mode changed", [&] { ::chmod((dir / "lib").c_str(), 0700); }, true},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    auto before = dir_stamp_at(*base, "lib");
    ASSERT_TRUE(before);
    // The file system's clock past the stamp, so that a change the stamp
    // misses is not merely one made within the same tick of it.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          write_bytes(dir / "tick", "tick");
          struct stat st {};
          return ::stat((dir / "tick").c_str(), &st) == 0 &&
                 std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) > std::pair(before->ctime_sec, before->ctime_nsec);
        },
        test_support::budget::kProcessExit));
    change.make();
    auto after = dir_stamp_at(*base, "lib");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after != *before, change.moves);
  }
  // Its own listing has the stamp it had while it was listed.
  auto listing = list_dir_stamped(*base, "lib");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->stamp, *dir_stamp_at(*base, "lib"));
  EXPECT_EQ(listing->entries.size(), 2u);
  EXPECT_EQ(*dir_stamp_at(*base, ""), *dir_stamp_at(*open_dir_beneath(dir.path(), ""), ""));

  // No folder, no stamp: a file, and a link even to a folder.
  std::filesystem::create_directory_symlink(dir / "lib", dir / "link");
  EXPECT_EQ(dir_stamp_at(*base, "lib/a.txt").error().code, std::errc::not_a_directory);
  EXPECT_EQ(dir_stamp_at(*base, "link").error().code, std::errc::not_a_directory);
  EXPECT_FALSE(list_dir_stamped(*base, "link"));
}

// One call below an open folder, and no link followed on the way, however
// the path is written.
TEST(DirStamp, OpenBelowFollowsNoLinkAndTakesPlainPathsOnly) {
  TempDir dir;
  write_bytes(dir / "items/q.q/assets/fig.png", "png!");
  std::filesystem::create_directory_symlink(dir / "items/q.q", dir / "items/linked.q");
  std::filesystem::create_symlink(dir / "items/q.q/assets/fig.png", dir / "items/q.q/assets/link.png");
  ASSERT_EQ(::mkfifo((dir / "items/q.q/assets/pipe.png").c_str(), 0600), 0);
  auto items = open_dir_beneath(dir / "items", "");
  ASSERT_TRUE(items);
  auto opened = open_regular_below(*items, "q.q/assets/fig.png");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->size, 4u);
  EXPECT_EQ(read_regular_file(opened->fd).value(), "png!");

  for (const char* rel : {"linked.q/assets/fig.png", "q.q/assets/link.png"}) {
    auto refused = open_regular_below(*items, rel);
    ASSERT_FALSE(refused) << rel;
    EXPECT_TRUE(refused.error().code == std::errc::too_many_symbolic_link_levels ||
                refused.error().code == std::errc::not_a_directory)
        << rel << ": " << refused.error().message;
  }
  EXPECT_EQ(open_regular_below(*items, "q.q/assets").error().code, std::errc::is_a_directory);
  EXPECT_FALSE(open_regular_below(*items, "q.q/assets/pipe.png"));
  EXPECT_EQ(open_regular_below(*items, "q.q/assets/none.png").error().code, std::errc::no_such_file_or_directory);
  for (const char* rel : {"", "/etc/passwd", "../items/q.q/assets/fig.png", "q.q/../q.q/assets/fig.png",
                          "q.q//assets/fig.png", "./q.q/assets/fig.png", "q.q/assets/fig.png/"}) {
    auto refused = open_regular_below(*items, rel);
    ASSERT_FALSE(refused) << rel;
    EXPECT_EQ(refused.error().code, std::errc::invalid_argument) << rel;
  }
}

}  // namespace
}  // namespace lorvix::os
