// The atomic writer on its own: nothing under the target's name until the
// commit, nothing left when it is dropped, the mode it was made with, and a
// create-only commit that reports a target already there as its own error.
#include "app/base/os/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::os {
namespace {

using test_support::names_in;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

TEST(AtomicFile, TheTargetChangesOnlyAtTheCommit) {
  TempDir dir;
  const auto target = dir / "paper.zip";
  write_bytes(target, "old");
  {
    auto file = AtomicFile::create(target, 0600);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(file->write("new "));
    // Writers that write through the descriptor themselves, and read it back.
    ASSERT_EQ(::pwrite(file->fd(), "bytes", 5, 4), 5);
    char back[4];
    ASSERT_EQ(::pread(file->fd(), back, 4, 0), 4);
    EXPECT_EQ(std::string(back, 4), "new ");
    EXPECT_EQ(read_bytes(target), "old");
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(read_bytes(target), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"paper.zip"});

  {
    auto dropped = AtomicFile::create(target);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("half a file"));
  }
  EXPECT_EQ(read_bytes(target), "new bytes");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"paper.zip"}) << "a dropped writer leaves nothing";
}

TEST(AtomicFile, ACreateOnlyCommitNeverReplaces) {
  TempDir dir;
  const auto target = dir / "q.lrq";
  auto first = AtomicFile::create(target);
  auto second = AtomicFile::create(target);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write("first"));
  ASSERT_TRUE(second->write("second"));
  ASSERT_TRUE(first->commit_new());
  auto lost = second->commit_new();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is_already_exists()) << lost.error().message;
  EXPECT_EQ(read_bytes(target), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.lrq"});
}

// A folder made or opened beneath a root follows no link, and a file written
// into it stays there even when a link takes the folder's name meanwhile.
TEST(AtomicFile, WritesInAnOpenFolderFollowNoLink) {
  TempDir dir;
  const auto root = dir / "lib";
  const auto outside = dir / "outside";
  std::filesystem::create_directories(root / "items");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, root / "items" / "linked.q");
  write_bytes(root / "items" / "file.q", "");
  for (const char* rel : {"items/linked.q", "items/file.q", "items/linked.q/assets"}) {
    auto refused = make_dir_beneath(root, rel);
    ASSERT_FALSE(refused) << rel;
    EXPECT_TRUE(refused.error().code == std::errc::not_a_directory ||
                refused.error().code == std::errc::too_many_symbolic_link_levels)
        << refused.error().message;
  }
  EXPECT_TRUE(names_in(outside).empty()) << "nothing made through the link";

  auto made = make_dir_beneath(root, "items/a.q/assets");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->created);
  EXPECT_FALSE(make_dir_beneath(root, "items/a.q/assets")->created) << "opened the second time";

  auto file = AtomicFile::create_in(made->fd, root / "items/a.q/assets", "fig.png");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->target(), root / "items/a.q/assets/fig.png");
  ASSERT_TRUE(file->write("png"));
  std::filesystem::rename(root / "items/a.q", dir / "moved.q");
  std::filesystem::create_directory_symlink(outside, root / "items/a.q");
  ASSERT_TRUE(file->commit_new());
  EXPECT_EQ(read_bytes(dir / "moved.q/assets/fig.png"), "png");
  EXPECT_TRUE(names_in(outside).empty());
  EXPECT_EQ(names_in(dir / "moved.q/assets"), std::vector<std::string>{"fig.png"});
}

TEST(AtomicFile, ACallerNamedTemporaryAndAFailedPlacing) {
  TempDir dir;
  const auto target = dir / "out" / "math.lrpack";
  std::filesystem::create_directories(target.parent_path());
  auto file = AtomicFile::create_as(unique_tmp(target.parent_path(), "math.lrpack"), target);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->tmp_path().filename().string().starts_with(".math.lrpack.tmp-"));
  ASSERT_TRUE(file->sync());
  EXPECT_FALSE(file->write("late")) << "nothing is written after the flush";
  std::filesystem::create_directories(target / "busy");  // a folder in the way cannot be replaced
  EXPECT_FALSE(file->commit());
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"math.lrpack"});
}

}  // namespace
}  // namespace lorvix::os
