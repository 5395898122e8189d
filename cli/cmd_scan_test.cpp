// `lorvix scan` as a running process: the sample library, the fixture
// report, argument handling and failures.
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

}  // namespace
}  // namespace lorvix::testing
