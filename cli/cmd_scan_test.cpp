// `lorvix scan` as a running process: the sample library, the fixture
// report, argument handling and failures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/index/scan_fixture.hpp"
#include "cli/cli_test_fixture.hpp"

namespace lorvix::testing {
namespace {

namespace fs = std::filesystem;

class ScanCommand : public CliTest {};

TEST_F(ScanCommand, SampleLibraryJson) {
  fs::copy(fs::path(LORVIX_SOURCE_DIR) / "resources/sample-library", root_ / "work/sample",
           fs::copy_options::recursive);
  auto r = lorvix({"scan", "sample", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"count\":45,\"missingId\":0,\"duplicateId\":0}\n");
  EXPECT_TRUE(fs::exists(root_ / "work/sample/.index/lib.db"));
  auto again = lorvix({"scan", "sample"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "扫描完成：45 道题，缺 id 0 个，重复 id 0 个。\n");
}

TEST_F(ScanCommand, FixtureLibraryCounts) {
  index_test::write_report_fixture(root_ / "work/lib");
  auto r = lorvix({"scan", "--json", "lib"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"count\":3,\"missingId\":1,\"duplicateId\":1}\n");
}

TEST_F(ScanCommand, CurrentDirectoryAsThePath) {
  index_test::write_report_fixture(root_ / "work");
  auto r = lorvix({"scan", ".", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"count\":3,\"missingId\":1,\"duplicateId\":1}\n");
}

TEST_F(ScanCommand, EveryOtherArgumentIsThePathAndTheLastWins) {
  fs::create_directories(root_ / "work/--lib");
  auto r = lorvix({"scan", "/nonexistent-x", "--lib"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "扫描完成：0 道题，缺 id 0 个，重复 id 0 个。\n");
  EXPECT_TRUE(fs::exists(root_ / "work/--lib/.index/lib.db"));
}

TEST_F(ScanCommand, UsageAndFailures) {
  auto usage = lorvix({"scan", "--json"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "用法：lorvix scan <路径> [--json]\n");
  EXPECT_EQ(usage.out, "");
  auto missing = lorvix({"scan", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "scan 失败：路径不存在：nope\n");
}

// A library the scan cannot write its index into, never scanned or scanned
// before: on a read-only mount (a bind of bubblewrap), or in folders this
// user may not write (a user namespace, where root's write bits, taken away,
// are its owner's). The scan says so in the teacher's words, not in the file
// system's or the database's.
TEST_F(ScanCommand, AnIndexThatCannotBeWrittenIsToldByItsCause) {
  const fs::path lib = root_ / "work/lib";
  const std::vector<std::string> bwrap = {"--die-with-parent", "--bind", "/", "/", "--dev", "/dev"};
  const struct {
    const char* name;
    bool scanned;
    std::vector<std::string> wrap;
    std::string err;
  } cases[] = {
      {"read-only, never scanned", false, {"--ro-bind", lib.string(), lib.string()},
       "scan 失败：题库所在的磁盘或共享是只读的，不能在这里建立或更新索引：lib\n"},
      {"read-only, scanned before", true, {"--ro-bind", lib.string(), lib.string()},
       "scan 失败：题库所在的磁盘或共享是只读的，不能在这里建立或更新索引：lib\n"},
      {"another user's, never scanned", false, {"--unshare-user", "--uid", "1000"},
       "scan 失败：没有写入题库文件夹的权限，不能在这里建立或更新索引：lib\n"},
      {"another user's, scanned before", true, {"--unshare-user", "--uid", "1000"},
       "scan 失败：没有写入题库文件夹的权限，不能在这里建立或更新索引：lib/.index\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lib);
    index_test::write_report_fixture(lib);
    if (c.scanned) {
      ASSERT_EQ(lorvix({"scan", "lib"}).status, 0);
    }
    for (const fs::path& dir : {lib, lib / ".index"}) {
      if (fs::exists(dir))
        fs::permissions(dir, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    std::vector<std::string> args = bwrap;
    args.insert(args.end(), c.wrap.begin(), c.wrap.end());
    args.insert(args.end(), {LORVIX_BIN, "scan", "lib"});
    auto r = run_process("/usr/bin/bwrap", args, default_env(), root_ / "work");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A FIFO where a question file or the library marker should be would block a
// reader for good; scan and lint pass over it and report the rest.
TEST_F(ScanCommand, FifoSourceAndMarkerAreSkipped) {
  const fs::path lib = root_ / "work/lib";
  write_file(lib / "items/a.q/source.lrq",
             "%%LORVIX-META v=0.1\n%% id: a\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
             "\\begin{question}\n题\n\\end{question}\n");
  fs::create_directories(lib / "items/b.q");
  ASSERT_EQ(::mkfifo((lib / "items/b.q/source.lrq").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((lib / ".lorvixlib").c_str(), 0600), 0);

  auto scanned = lorvix({"scan", "lib", "--json"});
  EXPECT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_EQ(scanned.out, "{\"count\":1,\"missingId\":0,\"duplicateId\":0}\n");

  auto linted = lorvix({"lint", "lib", "--json"});
  EXPECT_EQ(linted.err, "");
  EXPECT_EQ(linted.status, 0) << linted.out;
  EXPECT_EQ(linted.out, "[]\n") << "only the regular file is linted";
  auto text = lorvix({"lint", "lib"});
  EXPECT_NE(text.out.find("扫描 1 个文件"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace lorvix::testing
