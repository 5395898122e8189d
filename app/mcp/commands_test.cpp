// The MCP commands through the command table, with a real server behind
// them: consent, the token and the port that later starts reuse, restarts
// with new settings, the confirm word, stop events, status, and the count.
#include "app/mcp/commands.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/command_table/all.hpp"
#include "app/commands/registry.hpp"
#include "app/base/os/file.hpp"
#include "app/mcp/loopback_client.hpp"
#include "app/mcp/stdio_peer.hpp"
#include "app/mcp/test_library.hpp"
#include "app/telemetry_events/event_sink.hpp"

namespace lorvix::mcp::commands {
namespace {

using namespace mcp_test;
using nlohmann::json;
using consent::McpSettings;

// The process's one analytics sink, installed by the first test: it keeps
// each event's name with its address, or its tool and status, when it has them.
struct Recorded {
  // Guards the names because the sink may be called from a server's thread while a test reads
  // them.
  std::mutex mutex;
  std::vector<std::string> names;  // guarded by mutex
};
// The sink is installed by initialising a static, so that happens once per process, on the first
// call. Its lambda writes to `r`, which is static too and so outlives the tests that read it.
Recorded& recorded() {
  static Recorded r;
  static const bool installed = telemetry::set_interface_sink([](telemetry::TelemetryEvent e) {
    std::lock_guard lock(r.mutex);
    const auto addr = e.properties.find("addr");
    std::string shown = e.event + (addr != e.properties.end() ? "@" + addr->second.get<std::string>() : "");
    // An event that names a tool must carry a result status as well. The parts are joined with
    // colons, as in "mcp.tool_called:no_such_tool:method_not_found".
    if (e.properties.contains("tool"))
      shown += ":" + e.properties["tool"].get<std::string>() + ":" + e.properties["result_status"].get<std::string>();
    r.names.push_back(std::move(shown));
  });
  (void)installed;
  return r;
}

// Gives each test its own library folder, command registry and states, and drives the commands by
// name as the interface does. The settings file and the recorded events belong to the whole
// process, so they have to be reset before each test.
class McpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing a file that does not exist is no error, so this also works before the first save.
    fs::remove(config_dir() / "mcp-settings.json");
    lorvix::commands::register_all_commands(registry_);
    lorvix::commands::manage_all_states(states_);
    // The first call of `recorded()` installs the sink, so it is in place before a test invokes a
    // command.
    std::lock_guard lock(recorded().mutex);
    recorded().names.clear();
  }

  // Adds the library path to whatever arguments the test gives; commands that take no library
  // simply receive one key more.
  Result<lorvix::commands::Reply, lorvix::commands::Failure> invoke(std::string_view name, json args = json::object()) {
    args["libPath"] = lib_.string();
    lorvix::commands::AppHandle app{states_, nullptr};
    return registry_.invoke(name, args, app);
  }
  // Records a failure without ending the test and then returns null. A check for null after a
  // failed command can pass, but the test has been marked as failed by then.
  json ok(std::string_view name, json args = json::object()) {
    auto r = invoke(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error().payload().dump();
    return r ? json(*r) : json();
  }
  // Expects an application error with the code E-CMD-IO and returns its detail text, so tests can
  // compare the message itself. An unexpected success gives an empty string.
  std::string error_of(std::string_view name, json args = json::object()) {
    auto r = invoke(name, std::move(args));
    EXPECT_FALSE(r) << name;
    if (r) return "";
    const AppError* e = r.error().app_error();
    EXPECT_TRUE(e);
    EXPECT_EQ(e->code(), "E-CMD-IO");
    return e->as<error::Command>()->detail;
  }
  // Reads the file again on each call, so it shows what a command saved rather than what it
  // returned.
  static McpSettings settings() { return *McpSettings::load(); }
  static std::vector<std::string> events() {
    std::lock_guard lock(recorded().mutex);
    // The tool-call events of servers of other tests may still come in.
    std::vector<std::string> out;
    for (const auto& n : recorded().names)
      if (n.starts_with("mcp.session")) out.push_back(n);
    return out;
  }
  // A GET is enough to probe a token: a wrong one gives 401 at the gate, while a right one gets as
  // far as the method check and gives 405. The Host header is needed because a loopback server
  // answers 403 without it. 0 means that no response came.
  static int status_with(std::uint16_t port, const std::string& token) {
    Conn c(port);
    c.send(request("GET", "/mcp", {"Host: 127.0.0.1", "Authorization: Bearer " + token}));
    auto r = c.read();
    return r ? r->status : 0;
  }

  // Members are destroyed in reverse order, so the states, with a server they may still hold, go
  // before the library folder.
  TempDir dir_;
  fs::path lib_ = dir_ / "lib";
  lorvix::commands::Registry registry_;
  lorvix::commands::StateRegistry states_;
};

TEST_F(McpCommands, ConsentGatesTheStartAndTurningItOffStops) {
  EXPECT_EQ(error_of("mcp_http_start"), "MCP server 未启用。请在 Lorvix 设置 > MCP 中开启。");
  EXPECT_TRUE(ok("mcp_http_status").is_null());

  const json on = ok("mcp_set_enabled", {{"enabled", true}});
  EXPECT_EQ(on["enabled"], true);
  const std::string first_at = on["enabled_at"];
  // A UTC time to the second, such as 2026-01-31T08:05:09Z, has 20 characters.
  EXPECT_EQ(first_at.size(), 20u);
  EXPECT_TRUE(ok("mcp_http_status").is_null()) << "consent alone starts nothing";

  const json info = ok("mcp_http_start");
  EXPECT_EQ(info.begin().key(), "addr");
  const std::uint16_t port = *settings().http_port;
  EXPECT_EQ(info["addr"], fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(ok("mcp_http_status"), info);

  // Consent off while running: the refusal of a start leaves it alone, the switch stops it.
  write_bytes(config_dir() / "mcp-settings.json",
              json{{"enabled", false}, {"enabled_at", first_at}, {"http_token", info["token"]}, {"http_port", port}}.dump());
  // The file was written directly because the switch itself would have stopped the server. This
  // start is refused before it touches the running one.
  EXPECT_EQ(error_of("mcp_http_start"), "MCP server 未启用。请在 Lorvix 设置 > MCP 中开启。");
  EXPECT_EQ(ok("mcp_http_status"), info);
  ok("mcp_set_enabled", {{"enabled", true}});
  EXPECT_EQ(settings().enabled_at, first_at) << "kept from the first time";
  const json off = ok("mcp_set_enabled", {{"enabled", false}});
  EXPECT_EQ(off["enabled_at"], first_at);
  EXPECT_TRUE(ok("mcp_http_status").is_null());
  // The end event has no address, so its name stands without an "@" part.
  EXPECT_EQ(events(), (std::vector<std::string>{"mcp.session_started@" + info["addr"].get<std::string>(), "mcp.session_ended"}));
  // Stopping without a held server succeeds and sends no event, so the count below stays at 2.
  EXPECT_TRUE(ok("mcp_http_stop").is_null()) << "nothing to stop";
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(McpCommands, TokenAndPortAreMadeOnceAndReused) {
  ok("mcp_set_enabled", {{"enabled", true}});
  const json first = ok("mcp_http_start");
  const McpSettings saved = settings();
  ASSERT_TRUE(saved.http_token && saved.http_port);
  EXPECT_EQ(first["token"], *saved.http_token);
  // 32 random bytes written as two hex digits each.
  EXPECT_EQ(saved.http_token->size(), 64u);

  const json again = ok("mcp_http_start");  // a restart, not a second server
  EXPECT_EQ(again, first);
  ok("mcp_http_stop");
  EXPECT_EQ(ok("mcp_http_start"), first);
  // The events are start, start, end, start: the second start replaces the server without an end
  // event, and only the explicit stop reports one.
  EXPECT_EQ(events().size(), 4u) << "three starts and one stop";
  EXPECT_EQ(events()[1].substr(0, 19), "mcp.session_started") << "no end for the replaced server";

  // A saved port 0 is passed on: every start asks the system for a port and
  // none is saved. The system may hand the same port out twice, so only the
  // kept setting and a real port are checked.
  ok("mcp_http_stop");
  McpSettings zero = settings();
  zero.http_port = 0;
  ASSERT_TRUE(McpSettings::save(zero));
  for (int i = 0; i < 2; ++i) {
    const std::string addr = ok("mcp_http_start")["addr"].get<std::string>();
    EXPECT_NE(addr.substr(addr.rfind(':') + 1), "0") << addr;
    // A saved 0 differs from no port at all: without a port the chosen one is saved, while 0 stays
    // 0.
    EXPECT_EQ(settings().http_port, 0);
  }
}

TEST_F(McpCommands, BindNeedsTheConfirmWordAndRestarts) {
  ok("mcp_set_enabled", {{"enabled", true}});
  const json before = ok("mcp_http_start");
  const McpSettings kept = settings();
  for (const json& args : {json{{"bind", "0.0.0.0"}}, json{{"bind", "0.0.0.0"}, {"confirmWord", "fskqo "}},
                           json{{"bind", "::1"}, {"confirmWord", "FSKQO"}}, json{{"bind", "localhost"}}}) {
    EXPECT_EQ(error_of("mcp_set_http_bind", args), "公网/局域网暴露需输入确认词「fskqo」") << args.dump();
    // A refusal must come before the save, so the file still holds the old bind, port and token.
    EXPECT_EQ(settings(), kept);
  }
  const json set = ok("mcp_set_http_bind", {{"bind", "0.0.0.0"}, {"confirmWord", "fskqo"}});
  EXPECT_EQ(set["http_bind"], "0.0.0.0");
  EXPECT_EQ(ok("mcp_http_status")["addr"], fmt::format("0.0.0.0:{}", *kept.http_port)) << "restarted on the new bind";
  ok("mcp_set_http_bind", {{"bind", "127.0.0.1"}});
  EXPECT_EQ(ok("mcp_http_status"), before);

  ok("mcp_http_stop");
  ok("mcp_set_http_bind", {{"bind", "0.0.0.0"}, {"confirmWord", "fskqo"}});
  EXPECT_TRUE(ok("mcp_http_status").is_null()) << "no server, only settings";
}

TEST_F(McpCommands, RegeneratingTheTokenLocksTheOldOneOut) {
  // A token can be made before consent is given and without a server to restart.
  ok("mcp_regenerate_http_token");
  EXPECT_TRUE(ok("mcp_http_status").is_null()) << "no server, only settings";
  ok("mcp_set_enabled", {{"enabled", true}});
  const json info = ok("mcp_http_start");
  const std::uint16_t port = *settings().http_port;
  const std::string old_token = info["token"];
  // 405 shows that the token was accepted, since a rejected one would give 401 before the method
  // is looked at.
  EXPECT_EQ(status_with(port, old_token), 405);
  const json renewed = ok("mcp_regenerate_http_token");
  const std::string new_token = renewed["http_token"];
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(status_with(port, old_token), 401);
  EXPECT_EQ(status_with(port, new_token), 405);
  EXPECT_EQ(ok("mcp_http_status")["token"], new_token);

  // A restart without a token in the settings stops the server and fails.
  McpSettings no_token = settings();
  no_token.http_token.reset();
  ASSERT_TRUE(McpSettings::save(no_token));
  // The default bind needs no confirm word, so the command gets past that check and fails in the
  // restart.
  EXPECT_EQ(error_of("mcp_set_http_bind", {{"bind", "127.0.0.1"}}), "重启 HTTP server 需要 http_token，但当前设置为空");
  EXPECT_TRUE(ok("mcp_http_status").is_null());
}

// The port the system chose cannot be saved: the new server must not be
// left running without a handle.
TEST_F(McpCommands, AStartWhosePortCannotBeSavedStopsItsServer) {
  // The token is already set and the port is not, so the port is what the start has to save once
  // its server is listening.
  McpSettings s;
  s.enabled = true;
  s.http_token = std::string(64, 'e');
  ASSERT_TRUE(McpSettings::save(s));
  // With the temporary file gone the rename fails, and so does the save.
  os::test_hooks::set_before_rename([](const fs::path& tmp) { fs::remove(tmp); });
  const std::string why = error_of("mcp_http_start");
  // Cleared before the checks, so that later saves in this process work again.
  os::test_hooks::set_before_rename(nullptr);
  EXPECT_TRUE(why.starts_with("原子写设置失败：")) << why;
  EXPECT_TRUE(ok("mcp_http_status").is_null());
  EXPECT_EQ(settings().http_port, std::nullopt);
  // The failed start must not be reported as a session, neither its beginning nor its end.
  EXPECT_TRUE(events().empty());
}

TEST_F(McpCommands, ToolCallsReachTheInstalledSink) {
  runtime::Runtime rt(2);
  {
    StdioPeer peer(lib_, rt);
    peer.initialize();
    peer.call(1, "tools/call", {{"name", "no_such_tool"}});
    EXPECT_TRUE(peer.finish());
  }
  rt.shutdown();  // the logging is done
  std::lock_guard lock(recorded().mutex);
  // Searches the raw names because `events()` keeps only those beginning with "mcp.session".
  EXPECT_NE(std::find(recorded().names.begin(), recorded().names.end(), "mcp.tool_called:no_such_tool:method_not_found"),
            recorded().names.end());
}

TEST_F(McpCommands, SettingsAndCount) {
  write_bytes(config_dir() / "mcp-settings.json", "not json");
  // The conversion of the settings is written for ordered JSON, so the expected value goes through
  // that type before it is compared.
  EXPECT_EQ(ok("mcp_get_settings"), json(nlohmann::ordered_json(McpSettings{}))) << "defaults instead of an error";
  // The switch reports the broken file, although reading the settings falls back to defaults.
  EXPECT_TRUE(error_of("mcp_set_enabled", {{"enabled", true}}).starts_with("解析 mcp-settings.json 失败："));
  EXPECT_EQ(ok("mcp_call_count"), 0) << "a log never written counts 0";
  EXPECT_TRUE(fs::exists(lib_ / ".index/mcp-call-log.db"));
  auto log = log::McpCallLog::open(lib_);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->insert("search", "ok"));
  ASSERT_TRUE(log->insert("http", "unauthorized"));
  // Tool calls and rejected HTTP requests are counted alike.
  EXPECT_EQ(ok("mcp_call_count"), 2);
  // Uses `invoke` directly because this only asks for a failure, while `error_of` would also
  // demand an E-CMD-IO error.
  EXPECT_FALSE(invoke("mcp_set_enabled", json{{"enabled", "yes"}})) << "a mistyped argument";
}

}  // namespace
}  // namespace lorvix::mcp::commands
