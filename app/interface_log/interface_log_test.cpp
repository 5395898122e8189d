// The interface audit log on a real file: rows and their order, the limits
// of the recent rows and of the command, and the open that waits out a
// database another connection holds locked.
#include "app/interface_log/interface_log.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/commands/registry.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::interface_log {
namespace {

using test_support::TempDir;

TEST(InterfaceLog, RecentRowsNewestFirstWithinTheLimits) {
  TempDir dir;
  const fs::path root = dir / "lib";  // made with its .index by the open
  auto log = InterfaceLog::open(root);
  ASSERT_TRUE(log) << log.error();
  // 120 rows exceed both the default of 50 and the cap of 100, so each limit shows in the counts
  // below. The loop index doubles as tool name and duration, which identifies a row later.
  for (int i = 0; i < 120; ++i) {
    auto id = log->insert("mcp_stdio", "local", "t" + std::to_string(i), "arguments=<redacted>", "status=ok", i, "ok");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, i + 1);
  }
  // Pairs of the limit passed in and the number of rows expected back.
  const std::pair<std::optional<std::uint64_t>, std::size_t> limits[] = {
      {std::nullopt, 50}, {0, 0}, {1, 1}, {100, 100}, {1000, 100}};
  for (const auto& [limit, count] : limits) EXPECT_EQ(log->recent(limit)->size(), count);
  const auto newest = *log->recent(2);
  EXPECT_EQ(newest[0].tool, "t119") << "rows of one second come back by id, newest first";
  EXPECT_EQ(newest[1].tool, "t118");
  EXPECT_EQ(newest[0].duration_ms, 119);
  // Fails if ts was left at zero instead of being stamped by insert().
  EXPECT_GT(newest[0].ts, 1'700'000'000);

  commands::Registry registry;
  commands::register_interface_log_commands(registry);
  commands::StateRegistry states;
  commands::AppHandle app{states, nullptr};
  // The command registers its argument as lib_path, while a call names it libPath.
  auto reply = registry.invoke("interface_log_recent", nlohmann::json{{"libPath", root.string()}, {"limit", 1}}, app);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(),
            nlohmann::ordered_json::array({nlohmann::ordered_json(newest[0])}).dump());
  // ts comes first only if insertion order survives the registry; sorted keys would start with
  // durationMs.
  EXPECT_EQ(reply->at(0).dump().substr(0, 6), R"({"ts":)");
  EXPECT_TRUE(reply->at(0).contains("inputSummary"));
  auto all = registry.invoke("interface_log_recent", nlohmann::json{{"libPath", root.string()}}, app);
  EXPECT_EQ(all->size(), 50u);
}

TEST(InterfaceLog, OpenWaitsWhileAnotherConnectionHoldsTheLock) {
  TempDir dir;
  ASSERT_TRUE(InterfaceLog::open(dir.path()));
  // A second connection to the same file holds the lock for 300 ms, well within the two seconds
  // the open keeps trying.
  auto holder = sqlite::Connection::open((dir / ".index/interface-log.db").string());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)holder->exec("COMMIT");
  });
  auto log = InterfaceLog::open(dir.path());
  // Joined before the assertions: returning from the test with the thread still joinable would end
  // the program.
  release.join();
  ASSERT_TRUE(log) << log.error();
  EXPECT_TRUE(log->insert("http_api", "x", "y", "method=GET path=/", "status=200", 1, "200"));
}

TEST(InterfaceLog, OpenFailuresNameTheStepAndTheFile) {
  TempDir dir;
  // A plain file where the folder should be makes create_directories fail.
  test_support::write_bytes(dir / "a/.index", "");
  auto no_folder = InterfaceLog::open(dir / "a");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("创建 .index 目录失败：")) << no_folder.error();
  test_support::write_bytes(dir / "b/.index/interface-log.db", std::string(4096, 'x'));
  auto broken = InterfaceLog::open(dir / "b");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("设置 PRAGMA 失败（interface-log.db）：")) << broken.error();
}

}  // namespace
}  // namespace lorvix::interface_log
