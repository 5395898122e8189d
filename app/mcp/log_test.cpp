// The MCP call log: its file and schema, the shared handle that opens once
// and retries after a failed open, and two holders writing one file.
#include "app/mcp/log.hpp"

#include <gtest/gtest.h>

#include "app/mcp/test_library.hpp"

namespace lorvix::mcp::log {
namespace {

using namespace mcp_test;

TEST(McpCallLog, SharedHandleOpensOnceAndRetriesAfterAFailure) {
  TempDir dir;
  const fs::path root = dir / "lib";
  // `.index` is a file: the folder cannot be made, so nothing can be opened.
  write_bytes(root / ".index", "");
  auto handle = new_shared_call_log();
  EXPECT_EQ(McpCallLog::open_and_insert_shared(handle, root, "search", "ok"), InsertOutcome::not_opened);
  EXPECT_FALSE(handle->log.lock_or_recover()->has_value());
  auto opened = McpCallLog::open(root);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().text().starts_with("创建 .index 目录失败：")) << opened.error();

  fs::remove(root / ".index");
  EXPECT_EQ(McpCallLog::open_and_insert_shared(handle, root, "search", "ok"), InsertOutcome::opened_and_written);
  EXPECT_EQ(McpCallLog::open_and_insert_shared(handle, root, "nope", "method_not_found"), InsertOutcome::written);

  // A second holder (another server of the same library) writes the same table.
  auto other = new_shared_call_log();
  EXPECT_EQ(McpCallLog::open_and_insert_shared(other, root, "http", "unauthorized"), InsertOutcome::opened_and_written);
  auto log = McpCallLog::open(root);
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(*log->count(), 3u);
  EXPECT_TRUE(fs::exists(root / ".index/mcp-call-log.db"));
}

}  // namespace
}  // namespace lorvix::mcp::log
