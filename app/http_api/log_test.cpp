// The REST call log: its schema, the three writes of one call, and libraries
// whose log cannot be written (they give no rows and no errors).
#include "app/http_api/log.hpp"

#include <gtest/gtest.h>

#include "app/interface_log/interface_log.hpp"
#include "app/mcp/test_library.hpp"

namespace lorvix::http_api::log {
namespace {

using namespace mcp_test;

// Each call has a runtime of its own, so its rows are in the files once this returns. The tests
// expect the method, path and 7 ms given here literally.
void write_and_drain(const fs::path& root, std::string token, std::uint16_t status) {
  runtime::Runtime rt(2);
  HttpApiCallLog::spawn_write(rt, root, std::move(token), "GET", "/api/v1/libraries", status, 7);
  rt.shutdown();  // finishes the queued write
}

// Two calls, one of them a refusal, must leave two rows in each of the two logs.
TEST(HttpApiCallLog, OneCallGivesARowAndAnAuditRow) {
  TempDir dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  write_and_drain(root, "ci", 200);
  write_and_drain(root, "unknown", 401);

  auto log = HttpApiCallLog::open(root);
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(*log->count(), 2u);
  // A plain connection with literal path and column names, so renaming either fails here.
  auto conn = sqlite::Connection::open((root / ".index/http-api-call-log.db").string());
  // The time cannot be foretold, so SQL reduces it to a comparison that reads back as 1.
  auto row = conn->prepare(
      "SELECT token_name, method, path, status, duration_ms, ts > 0 FROM http_api_call_log ORDER BY id");
  ASSERT_TRUE(row && *row->step() == sqlite::Step::row);
  EXPECT_EQ(row->column_text(0), "ci");
  EXPECT_EQ(row->column_text(1), "GET");
  EXPECT_EQ(row->column_text(2), "/api/v1/libraries");
  EXPECT_EQ(row->column_int64(3), 200);
  EXPECT_EQ(row->column_int64(4), 7);
  EXPECT_EQ(row->column_int64(5), 1);
  // WAL mode would be stored in the file and show on this second connection.
  auto mode = conn->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step() == sqlite::Step::row);
  EXPECT_EQ(mode->column_text(0), "delete");

  auto audit = interface_log::InterfaceLog::open(root);
  auto rows = audit->recent(10);
  ASSERT_TRUE(rows && rows->size() == 2u);
  // The audit log lists the newest row first: index 1 is the earlier call, index 0 the 401.
  const auto& first = (*rows)[1];
  EXPECT_EQ(first.source, "http_api");
  EXPECT_EQ(first.identity, "ci");
  EXPECT_EQ(first.tool, "/api/v1/libraries");
  EXPECT_EQ(first.input_summary, "method=GET path=/api/v1/libraries");
  EXPECT_EQ(first.result_summary, "status=200");
  EXPECT_EQ(first.duration_ms, 7);
  EXPECT_EQ(first.status, "200");
  EXPECT_EQ((*rows)[0].status, "401");
}

// Creating the folder fails on the file of that name. The write must still return quietly, while
// `open` reports the failure.
TEST(HttpApiCallLog, UnwritableLibrariesGiveNoRowsAndNoErrors) {
  TempDir dir;
  const fs::path blocked = dir / "blocked";
  write_bytes(blocked / ".index", "");  // a file where the folder should be
  write_and_drain(blocked, "ci", 200);
  auto opened = HttpApiCallLog::open(blocked);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().text().starts_with("创建 .index 目录失败：")) << opened.error();
}

}  // namespace
}  // namespace lorvix::http_api::log
