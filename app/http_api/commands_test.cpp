// The ten REST commands through the command table, with a real server
// behind them: consent, the port saved once, restarts, the confirm word and
// the rollback of a failed rebind, tokens shown once and revoked at the next
// request, the count, and the events on the process's analytics sink.
#include "app/http_api/commands.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/command_table/all.hpp"
#include "app/commands/registry.hpp"
#include "app/mcp/loopback_client.hpp"
#include "app/mcp/test_library.hpp"
#include "app/telemetry_events/event_sink.hpp"
#include "tests/support/budgets.hpp"

namespace lorvix::http_api::commands {
namespace {

using namespace mcp_test;
using nlohmann::json;

// Each event is kept as an object with one key, so a test can compare name and properties
// together: issuing a token gives {"http.token_issued": {"name": ..., "scope": ...}}. The list is
// in the order of arrival.
struct Recorded {
  std::mutex mutex;
  std::vector<json> events;  // guarded by mutex: {name: properties}
};
// Both statics are initialised by the first call, so the sink is installed once per process
// however many tests run. The lambda can name r without capturing it because r is static, and for
// the same reason later events still have a place to go after a test's fixture is gone.
Recorded& recorded() {
  static Recorded r;
  static const bool installed = telemetry::set_interface_sink([](telemetry::TelemetryEvent e) {
    if (!e.event.starts_with("http.token")) return;  // the servers' call events come from other tests too
    std::lock_guard lock(r.mutex);
    r.events.push_back(json{{e.event, e.properties}});
  });
  (void)installed;
  return r;
}

using Failed = std::pair<std::string, std::string>;  // code, detail

class RestCommands : public ::testing::Test {
 protected:
  // The settings and token files lie in config_dir(), outside this fixture's dir_, so what an
  // earlier test saved would still be there. Removing them gives each test consent off, no saved
  // port and no tokens.
  void SetUp() override {
    fs::remove(config_dir() / "rest-api-settings.json");
    fs::remove(config_dir() / "rest-api-tokens.db");
    fs::create_directories(lib_);
    lorvix::commands::register_all_commands(registry_);
    lorvix::commands::manage_all_states(states_);
    // In the first test this call also installs the sink, before the body runs a command. Clearing
    // drops what earlier tests recorded, which the comparison of the whole event list relies on.
    std::lock_guard lock(recorded().mutex);
    recorded().events.clear();
  }

  // A test may leave out libPath and get the fixture's library, or pass its own to address
  // another. The handle is made anew for each call, but the states behind it belong to the
  // fixture, so a server started by one call is found by the next.
  Result<lorvix::commands::Reply, lorvix::commands::Failure> invoke(std::string_view name, json args = json::object()) {
    if (!args.contains("libPath")) args["libPath"] = lib_.string();
    lorvix::commands::AppHandle app{states_, nullptr};
    return registry_.invoke(name, args, app);
  }
  // A failed command is reported without ending the test and gives null. Null is also the proper
  // reply of some commands, so it is the expectation here, not the value, that tells the two
  // apart.
  json ok(std::string_view name, json args = json::object()) {
    auto r = invoke(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error().payload().dump();
    return r ? json(*r) : json();
  }
  // {code, detail} of a failure.
  std::pair<std::string, std::string> error_of(std::string_view name, json args = json::object()) {
    auto r = invoke(name, std::move(args));
    EXPECT_FALSE(r) << name;
    if (r) return {};
    // A failure without an AppError comes back with an empty code and its whole payload as the
    // detail, so a failed comparison still prints what happened.
    const AppError* e = r.error().app_error();
    if (!e) return {"", r.error().payload().dump()};
    return {std::string(e->code()), e->as<error::Command>()->detail};
  }
  static std::vector<json> events() {
    std::lock_guard lock(recorded().mutex);
    return recorded().events;
  }
  // Sends the request over a connection of its own. 0 stands for no readable reply; it is no HTTP
  // status, so a comparison with 200 or 401 fails on it.
  static int status_with(std::uint16_t port, const std::string& token) {
    Conn c(port);
    c.send("GET /api/v1/libraries HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    auto r = c.read();
    return r ? r->status : 0;
  }
  static std::uint16_t port_of(const json& info) {
    const std::string addr = info["addr"];
    return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  // The order counts: lib_ is initialised from dir_, and destruction runs backwards, so the states
  // go first and the directory last.
  TempDir dir_;
  fs::path lib_ = dir_ / "lib";
  lorvix::commands::Registry registry_;
  lorvix::commands::StateRegistry states_;
};

TEST_F(RestCommands, ConsentGatesTheStartAndThePortIsSavedOnce) {
  EXPECT_EQ(ok("http_api_get_settings"),
            json::parse(R"({"enabled":false,"enabled_at":null,"bind":"127.0.0.1","port":null})"));
  EXPECT_EQ(error_of("http_api_start"), Failed("E-CMD-IFACE-NOT_ENABLED", "REST API 未启用同意开关"));
  EXPECT_TRUE(ok("http_api_status").is_null());

  const json on = ok("http_api_set_enabled", {{"enabled", true}});
  const std::string first_at = on["enabled_at"];
  // 20 characters fit a UTC time in whole seconds, YYYY-MM-DDTHH:MM:SSZ: 10 for the date, 8 for
  // the time, and the T and Z.
  EXPECT_EQ(first_at.size(), 20u);
  EXPECT_TRUE(ok("http_api_status").is_null()) << "consent alone starts nothing";

  const json info = ok("http_api_start");
  // nlohmann::json sorts an object's keys, so this says that no key comes before "addr" in the
  // alphabet, not that it was written first.
  EXPECT_EQ(info.begin().key(), "addr");
  EXPECT_EQ(info["lib_path"], lib_.string());
  const json saved = ok("http_api_get_settings");
  EXPECT_EQ(saved["port"], port_of(info));
  EXPECT_EQ(ok("http_api_status"), info);

  // A start while running restarts on the saved port, also for another library.
  const fs::path other = dir_ / "other";
  const json moved = ok("http_api_start", {{"libPath", other.string()}});
  // The address stays and the library changes, so the second start took the saved port instead of
  // picking a new one.
  EXPECT_EQ(moved["addr"], info["addr"]);
  EXPECT_EQ(moved["lib_path"], other.string());

  // Withdrawing consent also stops the running server. The status and a real connection attempt
  // are both checked, since the status alone would not show a socket still listening.
  const json off = ok("http_api_set_enabled", {{"enabled", false}});
  EXPECT_EQ(off["enabled_at"], first_at);
  EXPECT_TRUE(ok("http_api_status").is_null());
  EXPECT_FALSE(Conn(port_of(info)).connected());
  EXPECT_TRUE(ok("http_api_stop").is_null()) << "nothing to stop";
  EXPECT_EQ(ok("http_api_set_enabled", {{"enabled", true}})["enabled_at"], first_at) << "kept from the first time";

  // A broken settings file: the settings command shows the defaults, a start fails.
  write_bytes(config_dir() / "rest-api-settings.json", "{");
  EXPECT_EQ(ok("http_api_get_settings")["enabled"], false);
  EXPECT_EQ(error_of("http_api_start").first, "E-CMD-IO");
  // The file is unchanged byte for byte: neither showing the defaults nor the failed start wrote
  // over it.
  EXPECT_EQ(read_bytes(config_dir() / "rest-api-settings.json"), "{");
}

TEST_F(RestCommands, RebindNeedsTheWordAndAFailedOneRollsBack) {
  ok("http_api_set_enabled", {{"enabled", true}});
  const json info = ok("http_api_start");
  const auto refused = error_of("http_api_set_bind", {{"bind", "0.0.0.0"}});
  EXPECT_EQ(refused.second, "公网/局域网暴露需输入确认词「fskqo」");
  // A refusal for the missing word must come before any effect: the saved bind and the running
  // server are both as they were.
  EXPECT_EQ(ok("http_api_get_settings")["bind"], "127.0.0.1");
  EXPECT_EQ(ok("http_api_status"), info);

  // An address that cannot be bound: the error, the old bind, the server back on it.
  const auto failed = error_of("http_api_set_bind", {{"bind", "192.0.2.1"}, {"confirmWord", "fskqo"}});
  EXPECT_TRUE(failed.second.starts_with(fmt::format("绑定 192.0.2.1:{} 失败：", port_of(info)))) << failed.second;
  EXPECT_EQ(ok("http_api_get_settings")["bind"], "127.0.0.1");
  EXPECT_EQ(ok("http_api_status"), info);

  const json exposed = ok("http_api_set_bind", {{"bind", "0.0.0.0"}, {"confirmWord", "fskqo"}});
  EXPECT_EQ(exposed["bind"], "0.0.0.0");
  // The running server moves to the new address at once and keeps its port.
  EXPECT_EQ(ok("http_api_status")["addr"], fmt::format("0.0.0.0:{}", port_of(info)));
  ok("http_api_stop");
  EXPECT_EQ(ok("http_api_set_bind", {{"bind", "127.0.0.1"}})["bind"], "127.0.0.1") << "no server: only the settings";
  EXPECT_TRUE(ok("http_api_status").is_null());
}

TEST_F(RestCommands, TokensAreShownOnceAndRevokedAtTheNextRequest) {
  // Scopes are matched by case: "READ" is refused although "read" is valid.
  EXPECT_EQ(error_of("http_api_create_token", {{"name", "ci"}, {"scope", "READ"}}),
            Failed("E-CMD-IFACE-BAD_SCOPE", "scope 必须是 read 或 read_write"));
  EXPECT_EQ(error_of("http_api_create_token", {{"name", "ci"}, {"scope", "admin"}}).first, "E-CMD-IFACE-BAD_SCOPE");
  EXPECT_TRUE(ok("http_api_list_tokens").empty());
  // A refused create leaves neither a token nor an event.
  EXPECT_TRUE(events().empty());

  const json made = ok("http_api_create_token", {{"name", "ci"}, {"scope", "read"}});
  EXPECT_EQ(made.begin().key(), "id");
  EXPECT_EQ(made["name"], "ci");
  EXPECT_EQ(made["scope"], "read");
  const std::string token = made["token"];
  // 64 lowercase hex digits write out 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  ok("http_api_create_token", {{"name", "ci"}, {"scope", "read_write"}});  // names may repeat

  ok("http_api_set_enabled", {{"enabled", true}});
  const std::uint16_t port = port_of(ok("http_api_start"));
  EXPECT_EQ(status_with(port, token), 200);
  const json listed = ok("http_api_list_tokens");
  ASSERT_EQ(listed.size(), 2u);
  // The search covers the whole listing, so the token would be found under any key.
  EXPECT_FALSE(listed.dump().contains(token)) << "never shown again";
  // The order of the listing is not assumed; the token used above is picked by its id.
  const json& first = listed[0]["id"] == made["id"] ? listed[0] : listed[1];
  EXPECT_FALSE(first["lastUsedAt"].is_null());

  EXPECT_TRUE(ok("http_api_revoke_token", {{"id", made["id"]}}).is_null());
  // The server has run on since the 200, when it may have cached this token. The revocation's
  // commit moves the change counter of the store's file, which makes the cache forget it, so no
  // restart is needed.
  EXPECT_EQ(status_with(port, token), 401);
  EXPECT_TRUE(ok("http_api_revoke_token", {{"id", 999}}).is_null()) << "an unknown id changes nothing";
  const json after = ok("http_api_list_tokens");
  // Revoking marks a token and keeps its row, so both are still listed.
  EXPECT_EQ(after.size(), 2u);
  // Comparing the whole list also checks the order, and that a revocation is recorded even for an
  // id that does not exist.
  EXPECT_EQ(events(), (std::vector<json>{
                          json{{"http.token_issued", {{"name", "ci"}, {"scope", "read"}}}},
                          json{{"http.token_issued", {{"name", "ci"}, {"scope", "read_write"}}}},
                          json{{"http.token_revoked", {{"token_id", made["id"]}}}},
                          json{{"http.token_revoked", {{"token_id", 999}}}},
                      }));

  // Each answered request is counted in the library's call log (written after the answer).
  test_support::wait_until([&] { return ok("http_api_call_count") == 2; }, test_support::budget::kServerStart);
  // The two are the 200 and the 401, so a request turned away at the gate is counted as well.
  // Asking again after the wait makes a timeout show the count it reached.
  EXPECT_EQ(ok("http_api_call_count"), 2);
  ok("http_api_stop");
}

}  // namespace
}  // namespace lorvix::http_api::commands
