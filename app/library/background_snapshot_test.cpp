// The background snapshot after a scan: only when due, on the pool.
#include "app/library/background_snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "app/index/index_test_support.hpp"

namespace lorvix::scan_cmds {
namespace {

using namespace index_test;
using storage_test::names_in;

TEST(Scan, BackgroundSnapshotOnlyWhenDue) {
  TempDir dir;
  runtime::Runtime runtime;
  write_old(dir / "a.lrq", question("q1"));
  // Stamped a minute ago, far less than the seven days after which a snapshot is due.
  write_bytes(dir / ".index/.last-snapshot", std::to_string(std::time(nullptr) - 60));
  trigger_background_snapshot_if_due(runtime, dir.path());
  // Nothing signals that no task was queued, so a fixed pause gives a wrongly started one time to
  // leave its folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir / ".index/snapshot"));

  // A stamp that does not parse as a number counts as due.
  write_bytes(dir / ".index/.last-snapshot", "not a number");
  trigger_background_snapshot_if_due(runtime, dir.path());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The pool task replaces the stamp at its own pace; the deadline keeps a task that fails from
  // hanging the test.
  while (read_bytes(dir / ".index/.last-snapshot") == "not a number" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(read_bytes(dir / ".index/.last-snapshot"), "not a number");
  EXPECT_EQ(names_in(dir / ".index/snapshot").size(), 2u);  // the snapshot and its lock file
}

}  // namespace
}  // namespace lorvix::scan_cmds
