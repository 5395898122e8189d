// The protocol handler as a client meets it over stdio, raw JSON-RPC on real
// pipes: version negotiation, discovery, the method table, notifications,
// bad lines and batches, tool calls with their outcomes and their log rows,
// parallel calls, and how the service ends.
#include "app/mcp/server.hpp"

#include <gtest/gtest.h>

#include "app/base/sqlite.hpp"
#include "app/base/version.hpp"
#include "app/mcp/stdio_peer.hpp"
#include "app/mcp/test_library.hpp"
#include "app/mcp/tools.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::mcp {
namespace {

using nlohmann::json;
using namespace mcp_test;

// Rows of a table of a library's log, each as its columns joined by "|".
std::vector<std::string> rows(const fs::path& db, const std::string& sql) {
  // Opens its own connection on each call, so it sees what the server's writers have committed so
  // far. A statement that cannot be prepared, such as one on a table not created yet, gives no
  // rows.
  auto conn = sqlite::Connection::open(db.string());
  EXPECT_TRUE(conn) << conn.error().message << " " << db;
  std::vector<std::string> out;
  auto stmt = conn->prepare(sql);  // the schema may not be there yet
  while (stmt && *stmt->step() == sqlite::Step::row) {
    std::string row;
    // The separator goes before each column but the first, so two columns read "get_question|ok".
    for (int c = 0; c < stmt->column_count(); ++c) row += (c ? "|" : "") + stmt->column_text(c);
    out.push_back(row);
  }
  return out;
}

// Waits for the logging tasks, which run after the answers.
std::vector<std::string> rows_when(std::size_t count, const fs::path& db, const std::string& sql) {
  // Up to 500 rounds with 10 ms pauses, about five seconds plus query time. A file that does not
  // exist yet counts as having no rows.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(db)) {
      auto r = rows(db, sql);
      // More rows than asked for are returned as well, so a surplus row shows up as a mismatch in
      // the caller's comparison.
      if (r.size() >= count) return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the rows present are returned, so the failed expectation shows what was actually
  // written.
  return fs::exists(db) ? rows(db, sql) : std::vector<std::string>{};
}

class McpStdio : public ::testing::Test {
 protected:
  // Declared before the runtime and therefore destroyed after it: the folder outlasts anything the
  // runtime still does while shutting down.
  TempDir dir_;
  runtime::Runtime rt_{4};
};

TEST_F(McpStdio, NegotiatesTheVersionAndNamesItself) {
  // A new peer for each version, so each one is negotiated on a fresh session.
  for (std::string_view v : server::kSupportedVersions) {
    StdioPeer peer(dir_.path(), rt_);
    EXPECT_EQ(peer.initialize(v)["result"]["protocolVersion"], v);
  }
  // An unknown string, a null and a number each fall back to the default. The number has the
  // digits of a supported date, which shows that the type is checked and not just the text.
  for (const json& asked : {json("1999-01-01"), json(nullptr), json(20251125)}) {
    StdioPeer peer(dir_.path(), rt_);
    EXPECT_EQ(peer.call(1, "initialize", {{"protocolVersion", asked}})["result"]["protocolVersion"], "2025-11-25");
  }

  StdioPeer peer(dir_.path(), rt_);
  // Raw text is compared here and for discovery below, which pins the key order and the unescaped
  // Chinese text that a comparison of parsed JSON would miss.
  peer.send_line(R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(*peer.read_line(),
            fmt::format(R"({{"jsonrpc":"2.0","id":7,"result":{{"protocolVersion":"2025-06-18","capabilities":{{"tools":{{}}}},)"
                        R"("serverInfo":{{"name":"lorvix","version":"{}"}},"instructions":"Lorvix MCP server - 题库 MCP 接口"}}}})",
                        app::version()));
  // A string id must come back as a string, in the same place as the numeric one.
  peer.send_line(R"({"jsonrpc":"2.0","id":"d","method":"server/discover"})");
  EXPECT_EQ(*peer.read_line(),
            fmt::format(R"({{"jsonrpc":"2.0","id":"d","result":{{"supportedVersions":["2024-11-05","2025-03-26","2025-06-18",)"
                        R"("2025-11-25","2026-07-28"],"capabilities":{{"tools":{{}}}},"instructions":"Lorvix MCP server - 题库 MCP 接口",)"
                        R"("_meta":{{"io.modelcontextprotocol/serverInfo":{{"name":"lorvix","version":"{}"}}}}}}}})",
                        app::version()));
  EXPECT_TRUE(peer.finish());
}

TEST_F(McpStdio, AnswersTheMethodTable) {
  StdioPeer peer(dir_.path(), rt_);
  peer.initialize();

  const json listed = peer.call(1, "tools/list");
  // The cursor is ignored: the whole list comes back again, and no nextCursor invites the client
  // to ask for more.
  EXPECT_EQ(peer.call(2, "tools/list", {{"cursor", "abc"}}), json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", listed["result"]}}));
  EXPECT_FALSE(listed["result"].contains("nextCursor"));
  ASSERT_EQ(listed["result"]["tools"].size(), 6u);
  const json first = listed["result"]["tools"][0];
  // Exactly name, description and inputSchema; an extra field would fail here.
  EXPECT_EQ(first.size(), 3u) << first.dump();
  EXPECT_EQ(first["name"], "search");
  EXPECT_EQ(first["inputSchema"], tools::list()[0].input_schema);

  EXPECT_EQ(peer.call(3, "ping")["result"], json::object());
  EXPECT_EQ(peer.call(4, "prompts/list")["result"], json({{"prompts", json::array()}}));
  EXPECT_EQ(peer.call(5, "resources/list")["result"], json({{"resources", json::array()}}));
  EXPECT_EQ(peer.call(6, "resources/templates/list")["result"], json({{"resourceTemplates", json::array()}}));
  EXPECT_EQ(peer.call(7, "completion/complete")["result"], json({{"completion", {{"values", json::array()}}}}));

  // Ids run from 10 to 19, one for each of the ten methods, so an answer to the wrong request
  // would be noticed. The error message is the method name itself.
  int id = 10;
  for (const char* method : {"prompts/get", "resources/read", "resources/subscribe", "resources/unsubscribe",
                             "subscriptions/listen", "logging/setLevel", "tasks/get", "tasks/update", "tasks/cancel",
                             "no/such/method"}) {
    EXPECT_EQ(peer.call(id, method), json({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", method}}}}));
    ++id;
  }
  EXPECT_TRUE(peer.finish());
}

TEST_F(McpStdio, NotificationsBadLinesAndBatches) {
  StdioPeer peer(dir_.path(), rt_);
  // Sent before initialize, so the method is refused with -32600 even though it exists.
  peer.send(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  EXPECT_EQ(peer.read()["error"]["code"], -32600) << "nothing but initialize before initialize";
  peer.initialize();

  // No reply is read after these. If one of them were answered, its reply would be read below in
  // place of the parse error. The last name is made up: unknown notifications are ignored too.
  for (const char* n : {"notifications/initialized", "notifications/cancelled", "notifications/progress",
                        "notifications/roots/list_changed", "notifications/whatever"}) {
    peer.send(json{{"jsonrpc", "2.0"}, {"method", n}, {"params", json::object()}});
  }
  peer.send_line("{not json");
  // The empty line must stay unanswered, or an extra reply would shift the reads that follow.
  peer.send_line("");
  EXPECT_EQ(peer.read(), json({{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}))
      << "notifications are never answered, a bad line is";
  // Three elements give two replies: the notification in the middle is silent, and each ping is
  // answered on its own line.
  peer.send_line(R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","method":"notifications/progress"},)"
                 R"({"jsonrpc":"2.0","id":"b","method":"ping"}])");
  EXPECT_EQ(peer.read()["id"], "a");
  EXPECT_EQ(peer.read()["id"], "b");
  // An empty batch has no element to answer, yet it gets one Invalid Request.
  peer.send_line("[]");
  EXPECT_EQ(peer.read()["error"]["code"], -32600);
  EXPECT_EQ(peer.call(9, "ping")["result"], json::object()) << "serving went on";
  peer.close_input();
  // Reading on after the input is closed proves that no late reply was left over from the silent
  // messages above.
  EXPECT_FALSE(peer.read_line(std::chrono::milliseconds(500))) << "nothing else was written";
  EXPECT_TRUE(peer.finish());
}

TEST_F(McpStdio, ToolCallsAnswerAndLeaveThreeTraces) {
  const fs::path root = scanned_sample(dir_.path());
  StdioPeer peer(root, rt_);
  peer.initialize();

  const json ok = peer.call(1, "tools/call", {{"name", "get_question"}, {"arguments", {{"id", "chn-idiom-001"}}}});
  const json direct_args{{"id", "chn-idiom-001"}};
  // The expected text comes from calling the tool directly, so this test checks how the result is
  // wrapped and indented, not what the tool finds.
  const std::string pretty = (**tools::dispatch(root, "get_question", &direct_args)).dump(2, ' ', false);
  EXPECT_EQ(ok["result"], json({{"content", {{{"type", "text"}, {"text", pretty}}}}, {"isError", false}}));
  EXPECT_NE(pretty.find("\n  \"qid\": \"chn-idiom-001\""), std::string::npos) << "two-space indent, text as is";

  // Arguments the tool itself rejects come back as a result with isError true, unlike malformed
  // params, which are a JSON-RPC error.
  const json bad = peer.call(2, "tools/call", {{"name", "search"}, {"arguments", {{"query", "x"}, {"limit", -1}}}});
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_TRUE(bad["result"]["content"][0]["text"].get<std::string>().starts_with("E-MCP-ARGS: search 参数解析失败："));

  // Tool names are case-sensitive. This call still reaches dispatch, so it leaves a row with
  // status method_not_found.
  EXPECT_EQ(peer.call(3, "tools/call", {{"name", "Search"}}),
            json({{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32601}, {"message", "tools/call"}}}}));
  // Refused before a job is queued, so it leaves no row: four calls are made, but three rows are
  // expected below.
  EXPECT_EQ(peer.call(4, "tools/call", {{"arguments", json::object()}})["error"]["code"], -32602);
  EXPECT_TRUE(peer.finish());

  // The logging tasks run side by side: their rows come in any order.
  EXPECT_EQ(rows_when(3, root / ".index/mcp-call-log.db", "SELECT tool_name, status FROM mcp_calls ORDER BY tool_name"),
            (std::vector<std::string>{"Search|method_not_found", "get_question|ok", "search|error"}));
  // Waited for separately, because audit rows are queued after the call log's. In both lists
  // "Search" sorts first, since upper-case letters come before lower-case ones in SQLite's default
  // order.
  EXPECT_EQ(rows_when(3, root / ".index/interface-log.db",
                      "SELECT source, identity, tool, input_summary, result_summary, duration_ms, status "
                      "FROM interface_log ORDER BY tool"),
            (std::vector<std::string>{"mcp_stdio|local|Search|arguments=<redacted>|status=method_not_found|0|method_not_found",
                                      "mcp_stdio|local|get_question|arguments=<redacted>|status=ok|0|ok",
                                      "mcp_stdio|local|search|arguments=<redacted>|status=error|0|error"}));
  // Checks the schema of the new file: one table and its index.
  EXPECT_EQ(rows(root / ".index/mcp-call-log.db",
                 "SELECT name FROM sqlite_master WHERE name LIKE '%mcp_calls%' ORDER BY name"),
            (std::vector<std::string>{"idx_mcp_calls_ts", "mcp_calls"}));
}

// A search that waits for a locked index does not hold up a lint sent after it.
TEST_F(McpStdio, ToolCallsRunInParallel) {
  const fs::path root = scanned_sample(dir_.path());
  auto blocker = sqlite::Connection::open((root / ".index/lib.db").string());
  ASSERT_TRUE(blocker);
  // A reader of the WAL index never waits for a writer; an open that finds a
  // lookup index missing makes it again under the write lock, so the search
  // surely waits behind the blocker.
  ASSERT_TRUE(blocker->exec("DROP INDEX questions_content_file"));
  // Holds the write lock until the ROLLBACK below, so the order of the two answers does not depend
  // on timing.
  ASSERT_TRUE(blocker->exec("BEGIN EXCLUSIVE"));

  StdioPeer peer(root, rt_);
  peer.initialize();
  // The slow call goes first. If tools ran one at a time, the lint would be stuck behind it and
  // the first read would get no "quick" answer.
  peer.send(json{{"jsonrpc", "2.0"}, {"id", "slow"}, {"method", "tools/call"},
                 {"params", {{"name", "search"}, {"arguments", {{"query", "函数"}}}}}});
  peer.send(json{{"jsonrpc", "2.0"}, {"id", "quick"}, {"method", "tools/call"},
                 {"params", {{"name", "lint_question"}, {"arguments", {{"source", "x"}}}}}});
  EXPECT_EQ(peer.read()["id"], "quick");
  ASSERT_TRUE(blocker->exec("ROLLBACK"));
  const json slow = peer.read();
  EXPECT_EQ(slow["id"], "slow");
  // The search must have waited for the lock and then succeeded, not given up with a busy error.
  EXPECT_EQ(slow["result"]["isError"], false) << slow.dump();
  EXPECT_TRUE(peer.finish());
}

// Nesting as deep as a client cares to send, where the handler copies the
// value: each is a parse error, and the server goes on answering.
TEST_F(McpStdio, DeeplyNestedMessagesAreParseErrors) {
  StdioPeer peer(dir_.path(), rt_);
  // Two million bytes, well under the 4 MiB line limit, so it is the nesting that gets the line
  // refused and not its length.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  peer.send_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":)" + deep + "}}");
  // The reply has a null id although the line held 1, because nothing from a refused line is used.
  EXPECT_EQ(peer.read_line(), parse_error);
  // The refused initialize above did not count, so the session still has to be opened here.
  peer.initialize();
  peer.send_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search","arguments":{"query":)" +
                 deep + "}}}");
  EXPECT_EQ(peer.read_line(), parse_error);
  const std::string at_limit = std::string(json_strict::kMaxNesting - 3, '[') + std::string(json_strict::kMaxNesting - 3, ']');
  EXPECT_EQ(peer.call(3, "ping", {{"x", json::parse(at_limit)}})["result"], json::object()) << "as deep as allowed";
  EXPECT_TRUE(peer.finish());
}

// A line is read once however long it gets; past the size limit it is a
// parse error, dropped as it comes, and the next line is served as usual.
TEST_F(McpStdio, LinesPastTheSizeLimitAreParseErrors) {
  StdioPeer peer(dir_.path(), rt_);
  peer.initialize();
  const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  // Trailing spaces are valid JSON whitespace. The ping takes 42 bytes and the padding 4,194,262,
  // which makes exactly 4,194,304.
  const std::string at_limit = ping + std::string(server::kMaxMessageBytes - ping.size(), ' ');
  peer.send_line(at_limit);
  EXPECT_EQ(json::parse(*peer.read_line())["id"], "p") << "a line of exactly the limit is served";
  // One more space is still valid JSON, so only the size can be the reason for the refusal.
  peer.send_line(at_limit + " ");
  EXPECT_EQ(peer.read_line(), parse_error);
  // Far past the limit, written while the server reads.
  std::thread writer([&] { peer.send_line(std::string(64 * server::kMaxMessageBytes, 'x')); });
  // 64 times the limit is 256 MiB, hence the long wait. The whole line yields a single error, not
  // one per chunk.
  EXPECT_EQ(peer.read_line(std::chrono::seconds(60)), parse_error);
  // Joined before the next request, so that two threads never write to the input at once.
  writer.join();
  // Reading the ping's answer next also shows that no second error followed the long line.
  EXPECT_EQ(peer.call(5, "ping")["result"], json::object());
  EXPECT_TRUE(peer.finish());
}

TEST_F(McpStdio, EndsWithTheInput) {
  {
    StdioPeer peer(dir_.path(), rt_);
    // The input ends with no initialize sent, which the server reports as a failed start and not
    // as a normal end.
    auto ended = peer.finish();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().text().starts_with("启动 MCP server 失败：")) << ended.error();
  }
  // A missing library still initialises and lists; its first tool call makes the logs' folder.
  const fs::path missing = dir_.path() / "not-yet";
  StdioPeer peer(missing, rt_);
  peer.initialize();
  EXPECT_EQ(peer.call(1, "tools/list")["result"]["tools"].size(), 6u);
  // The library folder does not exist, so the tool fails, but as an ordinary result with isError
  // true; the session carries on.
  const json failed = peer.call(2, "tools/call", {{"name", "get_question"}, {"arguments", {{"id", "q"}}}});
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_TRUE(peer.finish());
  // The failed call is logged too, and finding its row shows that the folder was created along the
  // way.
  EXPECT_EQ(rows_when(1, missing / ".index/mcp-call-log.db", "SELECT status FROM mcp_calls").size(), 1u);
}

}  // namespace
}  // namespace lorvix::mcp
