// The guard on real folders with real links: what it refuses, that a refused
// operation touches nothing, and that paths still to be created pass.
#include "app/base/os/fs_guard.hpp"

#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::os::fs_guard {
namespace {

using test_support::TempDir;
using test_support::write_bytes;

// Runs the guard and the operations built on it against a small library that SetUp builds anew for
// each test, with one link to a folder outside and one to a file inside. The tests check the
// refusal texts, then that a refused operation changed nothing on either side of the link, and
// finally that permitted operations act and pass on the system's error. `root` lies inside `dir`,
// so "outside" is a real neighbour that a followed link would reach.
class FsGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "lib";
    fs::create_directories(root / "a");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", root / "a" / "link");
    write_bytes(root / "a" / "real.lrq", "x");
    fs::create_symlink(root / "a" / "real.lrq", root / "a" / "q.lrq");
    write_bytes(root / "a.txt", "file");
  }
  TempDir dir;
  fs::path root;
};

TEST_F(FsGuard, RefusesPathsOutsideTheRootOrThroughALink) {
  struct Case {
    fs::path path;
    std::string expected;  // prefix of the refusal
  };
  // "lib2" begins with the letters of "lib" but is a different component, so it lies outside.
  // "a/../../x" does start with the root and is refused for the ".." in the rest. Below "a.txt"
  // lstat reports ENOTDIR, which, unlike ENOENT, does not pass as a path still to be created.
  const std::vector<Case> cases = {
      {dir / "lib2" / "x", "路径逃出题库目录"},
      {dir / "outside" / "x", "路径逃出题库目录"},
      {root / "a" / ".." / ".." / "x", "路径逃出题库目录"},
      {root / "a" / "link" / "b", "路径包含符号链接：" + (root / "a" / "link").string()},
      {root / "a" / "q.lrq", "路径包含符号链接：" + (root / "a" / "q.lrq").string()},
      {root / "a.txt" / "b", "检查路径失败：Not a directory（系统错误 20）"},
  };
  for (const auto& c : cases) {
    auto r = ensure_no_symlink_ancestor(root, c.path);
    ASSERT_FALSE(r) << c.path;
    // The text ends at the link and not at the path asked for: for "a/link/b" it names "a/link".
    EXPECT_EQ(r.error(), c.expected) << c.path;
  }
}

TEST_F(FsGuard, PassesTheRootItselfMissingTailsAndALinkedRoot) {
  EXPECT_TRUE(ensure_no_symlink_ancestor(root, root));
  EXPECT_TRUE(ensure_no_symlink_ancestor(root / "", root / "a" / "real.lrq")) << "a trailing separator is the same root";
  EXPECT_TRUE(ensure_no_symlink_ancestor(root, root / "new" / "dir" / "x"));
  fs::create_directory_symlink(root, dir / "lib-link");
  // The walk examines a path only after adding a component to the root, so a root that is itself a
  // link is not looked at.
  EXPECT_TRUE(ensure_no_symlink_ancestor(dir / "lib-link", dir / "lib-link" / "a" / "real.lrq"));

  ASSERT_TRUE(safe_create_dir_all(root, root / "new" / "dir" / "x"));
  EXPECT_TRUE(fs::is_directory(root / "new" / "dir" / "x"));
  EXPECT_TRUE(safe_create_dir_all(root, root / "new")) << "an existing folder is success";
}

TEST_F(FsGuard, EveryOperationRefusesALinkAndTouchesNothing) {
  const fs::path link = root / "a" / "q.lrq";
  // Here the link is in the middle and the file behind it exists, so an operation that followed
  // the link would succeed and be noticed.
  const fs::path under_link = root / "a" / "link" / "f";
  write_bytes(dir / "outside" / "f", "keep");
  const std::string refusal = "路径包含符号链接：" + link.string();

  EXPECT_EQ(safe_remove_file(root, link).error(), refusal);
  EXPECT_EQ(safe_remove_dir_all(root, root / "a" / "link").error(), "路径包含符号链接：" + (root / "a" / "link").string());
  EXPECT_FALSE(safe_remove_file(root, under_link));
  EXPECT_FALSE(safe_create_dir_all(root, root / "a" / "link" / "sub"));
  EXPECT_FALSE(safe_remove_dir(root, root / "a" / "link"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test_support::read_bytes(root / "a" / "real.lrq"), "x");
  EXPECT_EQ(test_support::read_bytes(dir / "outside" / "f"), "keep");
  EXPECT_FALSE(fs::exists(dir / "outside" / "sub"));

  // The source passes the guard and the destination does not. Both are checked before the rename,
  // so the source has not moved.
  auto renamed = safe_rename(root, root / "a" / "real.lrq", under_link);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().starts_with("路径包含符号链接："));
  EXPECT_TRUE(fs::exists(root / "a" / "real.lrq")) << "the source stays in place";

  auto read = safe_read_to_string(root, under_link);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("路径包含符号链接：")) << read.error().message;

  int runs = 0;
  auto delegated = guard_delegate(
      root, link, [](std::string text) { return "refused: " + text; },
      [&]() -> Result<void> {
        ++runs;
        return {};
      });
  EXPECT_EQ(delegated.error(), "refused: " + refusal);
  EXPECT_EQ(runs, 0);
}

TEST_F(FsGuard, OperationsActAndReportTheSystemError) {
  const fs::path f = root / "a" / "new.txt";
  write_bytes(f, "2");
  EXPECT_EQ(*safe_read_to_string(root, f), "2");
  ASSERT_TRUE(safe_rename(root, f, root / "a" / "moved.txt"));
  ASSERT_TRUE(safe_remove_file(root, root / "a" / "moved.txt"));
  // The guard lets a missing path pass, so this error comes from the removal call itself.
  EXPECT_EQ(safe_remove_file(root, root / "a" / "moved.txt").error(), "删除文件失败：No such file or directory（系统错误 2）");
  // "a" still holds real.lrq and the links, and this operation removes empty folders only.
  EXPECT_TRUE(safe_remove_dir(root, root / "a").error().starts_with("删除目录失败："));
  ASSERT_TRUE(safe_create_dir_all(root, root / "t" / "u"));
  write_bytes(root / "t" / "u" / "v", "x");
  // Works from the inside out: "v" goes first, then "u", then "t", as a folder must be empty
  // before it can be removed.
  ASSERT_TRUE(safe_remove_dir_all(root, root / "t"));
  EXPECT_FALSE(fs::exists(root / "t"));
}

}  // namespace
}  // namespace lorvix::os::fs_guard
