// `lorvix serve` as a process: the mode rule, the HTTP options, the start-up
// texts and exit codes of the stdio mode, and a stdout that carries nothing
// but protocol.
#include "cli/cmd_serve.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/cli_test_fixture.hpp"

namespace lorvix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CliTest;

class ServeTest : public CliTest {
 protected:
  // Writes the settings file that decides whether the stdio server may start. The enabled form
  // names the http transport, yet the tests below serve over stdio with it: only the enabled
  // switch matters to them.
  void consent(bool enabled) {
    write_file(root_ / "appcfg" / "mcp-settings.json", enabled ? R"({"enabled": true, "transport": "http"})"
                                                               : R"({"enabled": false})");
  }
  std::vector<std::string> env_with_library(const std::string& library) const {
    auto env = default_env();
    env.push_back("LORVIX_LIBRARY=" + library);
    return env;
  }
};

// Spelled out here instead of reusing cmd_serve::kUsage, so that a change to the program's text
// fails the test. The final line break is the one err_line adds.
const char* const kUsage =
    "用法：lorvix serve --mcp | lorvix serve --http [--port P] [--bind ADDR] [--token T] | "
    "lorvix serve --all [--lib <路径>] [--port P] [--bind ADDR] [--token T]\n";

TEST_F(ServeTest, ExactlyOneMode) {
  // The cases cover no mode, two pairs of modes, and an option that is not a mode. `--stdio`
  // counts as no mode at all, so it gets the usage line and not an unknown-option error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"serve"}, {"serve", "--mcp", "--http"},
                                                {"serve", "--all", "--mcp"}, {"serve", "--stdio"}}) {
    auto r = lorvix(args);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ServeTest, StdioStartUpTexts) {
  struct Case {
    const char* name;
    std::optional<std::string> library;  // none: unset
    std::optional<std::string> settings;
    std::string err;
  };
  const Case cases[] = {
      {"no library", std::nullopt, R"({"enabled": true})", "未设置 LORVIX_LIBRARY 环境变量。请在 MCP 配置中指定库路径。\n"},
      {"empty library", "", R"({"enabled": true})", "未设置 LORVIX_LIBRARY 环境变量。请在 MCP 配置中指定库路径。\n"},
      {"never enabled", "/tmp", std::nullopt, "MCP server 未启用。请在 Lorvix 设置 > MCP 中开启。\n"},
      {"switched off", "/tmp", R"({"enabled": false, "transport": "stdio"})",
       "MCP server 未启用。请在 Lorvix 设置 > MCP 中开启。\n"},
      {"broken", "/tmp", "{}", "解析 mcp-settings.json 失败：missing field `enabled` at line 1 column 2\n"},
      {"no initialize", "/tmp", R"({"enabled": true})", "启动 MCP server 失败："},
  };
  for (const auto& c : cases) {
    // The rows share one configuration folder, so the file of the row before must go first; "never
    // enabled" depends on there being none. Removing a file that does not exist is not an error.
    fs::remove(root_ / "appcfg" / "mcp-settings.json");
    if (c.settings) write_file(root_ / "appcfg" / "mcp-settings.json", *c.settings);
    auto env = c.library ? env_with_library(*c.library) : default_env();
    // With --mcp the remaining arguments are never parsed, so `--lib ignored` neither fails nor
    // supplies a library. The rows without a library still have to complain about the environment
    // variable.
    auto r = lorvix_with_env({"serve", "--mcp", "--lib", "ignored"}, env);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Only the beginning is compared because the last row's message goes on with a cause that is
    // not fixed here. The count of line breaks below still holds every message to one line.
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
  }
}

// Four messages go in and three answers come out, since a notification carries no id and gets no
// reply. The end of the input is what ends the server, with status 0.
TEST_F(ServeTest, ServesUntilTheInputClosesWithOnlyProtocolOnStdout) {
  consent(true);
  const fs::path missing = root_ / "no-such-library";
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_libraries"}})"
      "\n";
  auto r = testing::run_process(LORVIX_BIN, {"serve", "--mcp"}, env_with_library(missing.string()), root_ / "work", input);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<json> lines;
  // Parsing every line is the check on stdout: a stray log line would make json::parse throw and
  // fail the test. The loop stops at the last line break and would miss an unfinished tail, which
  // the ends_with check below catches.
  for (std::size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(json::parse(r.out.substr(start, nl - start)));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(lines[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(lines[1]["result"]["tools"].size(), 6u);
  // The tool's result is itself JSON carried as a string inside the answer, so it is parsed a
  // second time. The library folder does not exist and is still listed, with a null meta.
  const json listed = json::parse(lines[2]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(listed[0]["path"], missing.string());
  EXPECT_TRUE(listed[0]["meta"].is_null());
}

TEST_F(ServeTest, AllSetsTheLibraryAndStopsWhenTheStdioHalfRefuses) {
  const fs::path lib = root_ / "lib";
  fs::create_directories(lib);
  // No settings file exists yet, so the HTTP half starts and the stdio half then refuses; its
  // status 1 becomes that of the process once the HTTP server is stopped. Port 0 lets the system
  // choose a free port, so the expected address ends before the number.
  auto off = lorvix_with_env({"serve", "--all", "--lib", lib.string(), "--port", "0"}, env_with_library("/elsewhere"));
  EXPECT_EQ(off.status, 1);
  EXPECT_TRUE(off.out.starts_with("MCP HTTP server 已启动：http://127.0.0.1:")) << off.out;
  EXPECT_NE(off.out.find("\nToken："), std::string::npos);
  EXPECT_TRUE(off.out.ends_with("MCP stdio server 启动中（Ctrl-C 退出，同时关闭 HTTP）...\n")) << off.out;
  EXPECT_EQ(off.err, "MCP server 未启用。请在 Lorvix 设置 > MCP 中开启。\n");

  consent(true);
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_libraries"}})"
      "\n";
  auto on = testing::run_process(LORVIX_BIN, {"serve", "--all", "--lib", lib.string(), "--token", "t0k"},
                                 env_with_library("/elsewhere"), root_ / "work", input);
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_NE(on.out.find("\nToken：t0k\n"), std::string::npos);
  // In this mode the start-up lines precede the protocol on the same stream, so the output cannot
  // be parsed line by line from the top. The last object is the answer to request 2.
  const auto last = on.out.rfind("{\"jsonrpc\"");
  ASSERT_NE(last, std::string::npos) << on.out;
  const json answer = json::parse(on.out.substr(last));
  // The environment named /elsewhere, and --all has to overwrite it with the --lib path before the
  // stdio server reads it.
  EXPECT_EQ(json::parse(answer["result"]["content"][0]["text"].get<std::string>())[0]["path"], lib.string());
}

TEST_F(ServeTest, HttpFailuresBeforeServing) {
  auto no_lib = lorvix({"serve", "--http"});
  EXPECT_EQ(no_lib.status, 1);
  EXPECT_EQ(no_lib.err, "未指定题库路径：传 --lib <路径>，或先 `lorvix config set default_lib <路径>`\n");
  auto empty_token = lorvix({"serve", "--http", "--lib", "x", "--token", ""});
  EXPECT_EQ(empty_token.status, 1);
  EXPECT_EQ(empty_token.err, "启动失败：HTTP MCP token 不能为空（空 token 会让任意 `Authorization: Bearer ` 通过鉴权）\n");
  // No library is given here either, yet the port is what gets reported: the options are parsed
  // before the library is resolved.
  auto bad_port = lorvix({"serve", "--http", "--port", "70000"});
  EXPECT_EQ(bad_port.err, "无效端口：70000\n");
}

TEST(ServeFlags, ParseHttpFlags) {
  using cmd_serve::parse_http_flags;
  // Taking a vector lets the cases be written as braced lists. The argument strings are gone when
  // the lambda returns, which is fine because HttpFlags owns copies.
  auto flags = [](std::vector<std::string> args) { return parse_http_flags(args); };
  EXPECT_EQ(flags({"--http", "--bind"})->bind, "127.0.0.1") << "a bind without value is ignored";
  EXPECT_EQ(flags({"--http", "--port", "+8080"})->port, 8080);
  EXPECT_EQ(flags({"--http", "--port", "0"})->port, 0);
  EXPECT_FALSE(flags({"--http", "--token"})->token) << "to be generated";
  EXPECT_FALSE(flags({"--http", "--token", "a", "--token"})->token) << "an earlier value is dropped";
  EXPECT_EQ(flags({"--all", "--lib", "L", "--bind", "0.0.0.0", "--confirm", "我理解风险"})->lib, "L");
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"--http", "--bind", "0.0.0.0"},
       "绑定非回环地址 0.0.0.0 需要 --confirm 我理解风险（局域网/公网暴露有风险，需显式确认）"},
      {{"--http", "--bind", "::1", "--confirm", "我理解风险 "},
       "绑定非回环地址 ::1 需要 --confirm 我理解风险（局域网/公网暴露有风险，需显式确认）"},
      {{"--http", "--port"}, "--port 缺少值"},
      {{"--http", "--port", "--lib"}, "--port 缺少值"},
      {{"--http", "--port", "70000"}, "无效端口：70000"},
      {{"--http", "--port", "-1"}, "无效端口：-1"},
      {{"--http", "--port", "8a"}, "无效端口：8a"},
      {{"--http", "--lib"}, "--lib 缺少值"},
      {{"--http", "--verbose"}, "未知参数：--verbose"},
  };
  for (const auto& [args, message] : errors) {
    auto r = flags(args);
    ASSERT_FALSE(r) << args.back();
    EXPECT_EQ(r.error(), message);
  }
}

}  // namespace
}  // namespace lorvix
