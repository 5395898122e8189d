// `lorvix export` as a running process: option rules, the id list, the
// texts and exit codes of its failures, and the replacement of --out.
#include <gtest/gtest.h>

#include "app/storage/library.hpp"
#include "cli/cli_test_fixture.hpp"
#include "tests/support/pack_library.hpp"
#include "tests/support/python_zip.hpp"

namespace lorvix::testing {
namespace {

namespace fs = std::filesystem;

// Gives a test a library in work/lib with the three questions a, b and c, the ids that the cases
// below name.
class ExportCommand : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    lib = root_ / "work" / "lib";
    fs::create_directories(lib);
    ASSERT_TRUE(library::create_library(lib, "库", "数学", "高中"));
    for (const char* id : {"a", "b", "c"}) put_question(lib, id);
  }
  // Entry names of a pack in the order stored, not sorted, so comparing them also checks the order
  // in which questions were written.
  std::vector<std::string> packed(const std::string& out = "o.lrpack") const {
    std::vector<std::string> names;
    for (const auto& e : python_zip_entries(root_ / "work" / out)) names.push_back(e[0]);
    return names;
  }
  fs::path lib;
};

TEST_F(ExportCommand, IdListFromQuestions) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> entries;
  };
  // The first list splits into "c", "", "a" and "": blanks are trimmed, empty pieces dropped, and
  // c stays ahead of a as given. In the second, x/y is left out and b alone is packed. The third
  // has no value, so the whole library is exported, in the order a, b, c.
  const std::vector<Case> cases = {
      {{"--questions", " c , ,a,"}, "导出完成：2 道题 → o.lrpack\n",
       {"items/c.q/source.lrq", "items/a.q/source.lrq", "manifest.json"}},
      {{"--questions", "x/y,b"}, "导出完成：1 道题 → o.lrpack\n", {"items/b.q/source.lrq", "manifest.json"}},
      {{"--questions"}, "导出完成：3 道题 → o.lrpack\n",
       {"items/a.q/source.lrq", "items/b.q/source.lrq", "items/c.q/source.lrq", "manifest.json"}},
  };
  // The runs share one output name, so from the second on an earlier pack is replaced, and entries
  // left from it would show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // --questions directly before --out counts as not given.
    std::vector<std::string> args = {"export", "--lib", "lib"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--out", "o.lrpack"});
    auto r = lorvix(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(packed(), c.entries);
  }
}

TEST_F(ExportCommand, Failures) {
  fs::create_directories(root_ / "work" / "bare");
  fs::create_directories(root_ / "work" / "emptylib");
  ASSERT_TRUE(library::create_library(root_ / "work" / "emptylib", "空", "数学", "高中"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A value like x/y is dropped from the list, and with nothing else in it the export has no
  // questions. The id zz is kept, its source cannot be read, and that fails the export as a whole
  // even though a exists.
  const std::vector<Case> cases = {
      {{"--lib", "lib", "--out", "o.lrpack", "extra"}, "未知参数：extra\n"},
      {{"--lib", "lib"}, "用法：lorvix export --lib <路径> --out <file.lrpack> [--questions id1,id2,...]\n"},
      {{"--lib", "lib", "--out"}, "用法：lorvix export --lib <路径> --out <file.lrpack> [--questions id1,id2,...]\n"},
      {{"--out", "o.lrpack", "--lib"}, "--lib 缺少值\n"},
      {{"--out", "o.lrpack"}, "未指定题库路径：传 --lib <路径>，或先 `lorvix config set default_lib <路径>`\n"},
      {{"--lib", "lib", "--out", "o.lrpack", "--questions", "x/y"}, "export 失败：E-CMD-EXPORT: 没有可导出的题目\n"},
      {{"--lib", "emptylib", "--out", "o.lrpack"}, "export 失败：E-CMD-EXPORT: 没有可导出的题目\n"},
      {{"--lib", "bare", "--out", "o.lrpack"},
       "export 失败：E-CMD-EXPORT: 读题库 meta 失败：不是题库目录（缺 .lorvixlib）：bare\n"},
      {{"--lib", "lib", "--out", "o.lrpack", "--questions", "a,zz"},
       "export 失败：E-CMD-EXPORT: 读题目 zz 源文件失败：No such file or directory（系统错误 2）\n"},
      {{"--lib", "lib", "--out", "afile/o.lrpack"},
       "export 失败：E-CMD-EXPORT: 创建导出临时文件失败：Not a directory（系统错误 20）\n"},
  };
  // Must exist before the loop: the last case uses this file as if it were a folder, which gives
  // system error 20.
  put_file(root_ / "work" / "afile", "a file, not a folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"export"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = lorvix(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The cases share the working folder, so a pack left by one failure would be seen at once.
    EXPECT_FALSE(fs::exists(root_ / "work" / "o.lrpack"));
  }
  // Nothing temporary is left anywhere in the working folder.
  for (const auto& e : fs::directory_iterator(root_ / "work"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_F(ExportCommand, ExistingOutIsReplacedOnlyWhenComplete) {
  put_file(root_ / "work" / "o.lrpack", "old");
  // The list starts with a question that exists and ends with one that does not, so the export
  // fails with the old pack in place and must not touch it.
  auto failed = lorvix({"export", "--lib", "lib", "--out", "o.lrpack", "--questions", "a,missing"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(read_file(root_ / "work" / "o.lrpack"), "old");
  // --out is given twice; the later value wins and the earlier one is never created.
  auto r = lorvix({"export", "--out", "ignored", "--lib", "lib", "--out", "o.lrpack"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "导出完成：3 道题 → o.lrpack\n");
  // Three questions and the manifest.
  EXPECT_EQ(packed().size(), 4u);
  EXPECT_FALSE(fs::exists(root_ / "work" / "ignored"));
}

}  // namespace
}  // namespace lorvix::testing
