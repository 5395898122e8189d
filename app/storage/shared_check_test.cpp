// The two folder walks and the stub reader over a real temporary library.
#include "app/storage/shared_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

namespace lorvix::shared_check {
namespace {

namespace fs = std::filesystem;

// Builds a small library on disk for each test, runs a walk or the stub reader over it, and
// compares relative paths or error texts. The tree is made fresh before a test and deleted after
// it, so no test sees the files of another. Most files hold a placeholder text, because the walks
// judge names and file types and never open a file.
class SharedCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart.
    root_ = fs::temp_directory_path() / ("lorvix-shared-check-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& rel, std::string_view text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  std::vector<std::string> names(std::vector<fs::path> paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(root_).string());
    // Directory order is unspecified, so the paths are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path root_;
};

TEST_F(SharedCheckTest, WalkSharedListsShardFilesOnly) {
  write("shared/media/readme.txt", "x");
  write("shared/media/3f/3fa2.png", "x");
  write("shared/media/3f/deep/3fa3.png", "x");
  write("elsewhere/ab/abcd.mp3", "x");
  // Two links, two outcomes: the linked folder is entered and abcd.mp3 is reported under the
  // link's path, while the linked file beside 3fa2.png is left out.
  fs::create_directory_symlink(root_ / "elsewhere/ab", root_ / "shared/media/ab");
  fs::create_symlink(root_ / "shared/media/3f/3fa2.png", root_ / "shared/media/3f/link.png");
  EXPECT_EQ(names(walk_shared(root_ / "shared/media")),
            (std::vector<std::string>{"shared/media/3f/3fa2.png", "shared/media/ab/abcd.mp3"}));
  EXPECT_TRUE(walk_shared(root_ / "missing").empty());
}

TEST_F(SharedCheckTest, WalkMediarefsListsStubsInAssets) {
  write("items/x.q/assets/a.png.mediaref", "x");
  // Each of these near misses fails for one reason: no stem, capital letters, another extension,
  // not inside assets, or not inside an item folder.
  write("items/x.q/assets/.mediaref", "x");
  write("items/x.q/assets/b.MEDIAREF", "x");
  write("items/x.q/assets/c.png", "x");
  write("items/x.q/a.mediaref", "x");
  write("items/y/assets/d.mediaref", "x");
  write("items/stray.mediaref", "x");
  EXPECT_EQ(names(walk_mediarefs(root_ / "items")),
            (std::vector<std::string>{"items/x.q/assets/a.png.mediaref", "items/y/assets/d.mediaref"}));
}

TEST_F(SharedCheckTest, ReadAndParseReportsOneText) {
  write("ok.mediaref", "%%LORVIX-MEDIAREF\nhash: ab\nsize: 1\nmime: image/png\noriginal: a.png\n");
  // The capital letters in the hash trigger the parser's error, whose text must come through
  // unchanged.
  write("bad.mediaref", "%%LORVIX-MEDIAREF\nhash: AB\n");
  write("latin1.mediaref", "%%LORVIX-MEDIAREF\n\xE9\n");
  ASSERT_TRUE(read_and_parse_mediaref(root_ / "ok.mediaref"));
  EXPECT_EQ(read_and_parse_mediaref(root_ / "bad.mediaref").error(), "E-MEDIAREF-HASH: hash 应为 hex 字符（小写）");
  EXPECT_EQ(read_and_parse_mediaref(root_ / "missing").error(), "读文件失败：No such file or directory");
  EXPECT_TRUE(read_and_parse_mediaref(root_ / "latin1.mediaref").error().text().starts_with("读文件失败："));
  // The path here is a folder, which must fail as a read error as well.
  EXPECT_TRUE(read_and_parse_mediaref(root_).error().text().starts_with("读文件失败："));
}

}  // namespace
}  // namespace lorvix::shared_check
