// The library tree migration on small real trees: conversion with subject
// back-fill, preserved questions, flat assets, links and the depth bound.
#include "app/storage/migrate_library.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace lorvix::migrate_library {
namespace {

namespace fs = std::filesystem;

// Each test builds a small old tree, runs the migration into a target that does not exist yet, and
// reads the result back from disk. run() serves the tests that expect success: on an error it
// records a failure and returns an empty report, so the later checks fail as well without a crash.
// New ids are not known in advance, so the tests find converted questions through the report and
// source_of(). read() gives an empty string for a missing file, which then shows up as a text
// mismatch.
class MigrateLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lorvix-migrate-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, so the template must be a
    // writable string.
    root_ = ::mkdtemp(tmpl.data());
    old_ = root_ / "old";
    target_ = root_ / "new";
    fs::create_directories(old_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string source_of(const MigratedQuestion& q) const {
    return read(target_ / "items" / (q.id + ".q") / "source.lrq");
  }
  MigrationReport run() {
    auto r = migrate_library(old_, target_);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(MigrationReport{});
  }

  fs::path root_, old_, target_;
};

// The end marker is indented to show that the subject line goes in above it, at the start of the
// line, and that the indentation stays.
const std::string kMeta = "%%LORVIX-META v=0.1\n%% id: q1\n  %%END-META\n\\begin{question}x\\end{question}\n";

TEST_F(MigrateLibrary, SubjectIsFilledFromThePathOnlyWhereMissingAndAnchored) {
  write(old_ / "数学/函数/q1.lrq", kMeta);
  write(old_ / "数学/函数/plain.lrq", "\\begin{question}无元数据\\end{question}\n");
  const std::string physics = "%%LORVIX-META v=0.1\n%% subject: 物理\n%%END-META\nbody\n";
  // The folder says 化学 but the META block says 物理; the text must win and stay unchanged.
  write(old_ / "化学/p.lrq", physics);

  MigrationReport r = run();
  ASSERT_EQ(r.migrated.size(), 3u);
  std::map<std::string, const MigratedQuestion*> by_text;
  int matched = 0;
  // Directory listings have no fixed order, so each question is recognised by its text and not by
  // its place in the report.
  for (const auto& q : r.migrated) {
    const std::string text = source_of(q);
    EXPECT_EQ(q.id.size(), 13u);
    if (text.find("q1") != std::string::npos) {
      EXPECT_EQ(text, "%%LORVIX-META v=0.1\n%% id: q1\n%% subject: 数学\n  %%END-META\n\\begin{question}x\\end{question}\n");
      EXPECT_EQ(q.subject, "数学");
      ++matched;
    } else if (text.find("无元数据") != std::string::npos) {
      EXPECT_EQ(text, "\\begin{question}无元数据\\end{question}\n");
      // The path suggests a subject, but without an end marker nothing is inserted, so the report
      // has none either.
      EXPECT_EQ(q.subject, std::nullopt);
      ++matched;
    } else {
      EXPECT_EQ(text, physics);
      EXPECT_EQ(q.subject, "物理");
      ++matched;
    }
  }
  EXPECT_EQ(matched, 3);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"无法为 数学/函数/plain.lrq 回填 subject（缺 %%END-META 锚点），内容保持原样"}));
}

TEST_F(MigrateLibrary, CurrentLayoutQuestionsAreCopiedWithTheirIds) {
  write(old_ / "items/0123456789abc.q/source.lrq", "keep me");
  write(old_ / "items/0123456789abc.q/assets/a.png", "png");
  // Capitals are outside the id alphabet and "x" is too short, so these two are converted under
  // new ids, not preserved.
  write(old_ / "items/0123456789ABC.q/source.lrq", "capital");
  write(old_ / "items/x.q/source.lrq", "short");

  MigrationReport r = run();
  EXPECT_EQ(r.preserved, (std::vector<std::string>{"0123456789abc"}));
  EXPECT_EQ(read(target_ / "items/0123456789abc.q/source.lrq"), "keep me");
  EXPECT_EQ(read(target_ / "items/0123456789abc.q/assets/a.png"), "png");
  EXPECT_EQ(r.migrated.size(), 2u);
  EXPECT_FALSE(fs::exists(target_ / "items/x.q"));
}

TEST_F(MigrateLibrary, FlatAssetsFollowTheMetaId) {
  write(old_ / "a.lrq", "%%LORVIX-META v=0.1\n%% id: good-1\n%%END-META\n");
  write(old_ / "assets/good-1/fig.png", "fig");
  // A nested picture checks that the flat folder is copied as a tree.
  write(old_ / "assets/good-1/sub/deep.png", "deep");
  write(old_ / "b.lrq", "%%LORVIX-META v=0.1\n%% id: Q_1\n%%END-META\n");
  // This id is valid but has no folder below assets/, so it adds neither a copy nor a warning.
  write(old_ / "c.lrq", "%%LORVIX-META v=0.1\n%% id: lonely\n%%END-META\n");
  write(old_ / "shared/media/ab/abc.png", "shared");

  MigrationReport r = run();
  // Two files were copied from one folder; the counter goes by folder.
  EXPECT_EQ(r.flat_assets_copied, 1u);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "META id `Q_1` 含非法字符，已跳过旧版扁平 assets 迁移（源库 assets/Q_1/ 未搬运）；若该题图片缺失请手动搬迁"}));
  int with_assets = 0;
  for (const auto& q : r.migrated) {
    fs::path assets = target_ / "items" / (q.id + ".q") / "assets";
    if (fs::exists(assets)) {
      ++with_assets;
      EXPECT_EQ(read(assets / "fig.png"), "fig");
      EXPECT_EQ(read(assets / "sub/deep.png"), "deep");
    }
  }
  // Exactly one of the converted questions has an assets folder: the refused and the missing one
  // must not get an empty one.
  EXPECT_EQ(with_assets, 1);
  EXPECT_EQ(read(target_ / "shared/media/ab/abc.png"), "shared");
}

TEST_F(MigrateLibrary, LinksAreNeverFollowedNotEvenForFlatAssetsOrShared) {
  const fs::path outside = root_ / "outside";
  write(outside / "secret.lrq", "outside");
  write(outside / "fig.png", "outside");
  write(old_ / "a.lrq", "%%LORVIX-META v=0.1\n%% id: q1\n%%END-META\n");
  fs::create_directories(old_ / "assets");
  // The link carries the META id of a.lrq, so the flat copy would take the outside files if it
  // followed links.
  fs::create_directory_symlink(outside, old_ / "assets/q1");
  fs::create_directory_symlink(outside, old_ / "shared");
  fs::create_directory_symlink(outside, old_ / "linked");
  fs::create_directories(old_ / "loop");
  // This link points at its own parent; a walk that followed it would go round until the depth
  // limit.
  fs::create_directory_symlink(old_ / "loop", old_ / "loop/again");

  MigrationReport r = run();
  ASSERT_EQ(r.migrated.size(), 1u);
  EXPECT_EQ(r.flat_assets_copied, 0u);
  EXPECT_FALSE(fs::exists(target_ / "shared"));
  EXPECT_FALSE(fs::exists(target_ / "items" / (r.migrated[0].id + ".q") / "assets"));
  // Matches the full warning text and counts it, so 1 also means that the later checks of
  // assets/q1 and shared did not report the link again.
  auto warned = [&](const std::string& rel) {
    return std::count(r.warnings.begin(), r.warnings.end(),
                      "跳过符号链接：" + rel + "（不跟随符号链接，避免遍历到任意位置；如果这是你的题目，需要手动搬迁）");
  };
  EXPECT_EQ(warned("linked"), 1);
  EXPECT_EQ(warned("loop/again"), 1);
  EXPECT_EQ(warned("assets/q1"), 1);
  EXPECT_EQ(warned("shared"), 1);
}

TEST_F(MigrateLibrary, SkippedNamesAndTheDepthBound) {
  fs::path deep = old_;
  // 21 nested folders put too-deep.lrq at depth 21, one past kMaxDepth; its parent at depth 20 is
  // the last level searched.
  for (int i = 0; i < 21; ++i) deep /= "d";
  write(deep / "too-deep.lrq", "x");
  write(deep.parent_path() / "just-deep-enough.lrq", "y");
  // Each path fails one rule: a skipped folder name, the leading underscore, an empty stem, the
  // case of the extension or another extension.
  for (const char* p : {".hidden/a.lrq", "node_modules/a.lrq", "target/a.lrq", "_draft.lrq", ".lrq", "a.LRQ", "a.txt"})
    write(old_ / p, "z");

  MigrationReport r = run();
  ASSERT_EQ(r.migrated.size(), 1u);
  EXPECT_EQ(source_of(r.migrated[0]), "y");
  // Names and depths that are passed over leave no trace in the report.
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(MigrateLibrary, UnreadableSourceEndsTheRun) {
  // The bytes FF and FE cannot occur in UTF-8, so the file can be opened but not accepted as text.
  write(old_ / "bad.lrq", std::string("\xff\xfe", 2));
  auto r = migrate_library(old_, target_);
  ASSERT_FALSE(r.has_value());
  // Only the prefix with the full path is compared; the reason after it comes from the file layer.
  EXPECT_TRUE(r.error().text().starts_with("读取失败 " + (old_ / "bad.lrq").string() + "：")) << r.error();
}

}  // namespace
}  // namespace lorvix::migrate_library
