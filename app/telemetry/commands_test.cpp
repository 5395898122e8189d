// The analytics commands through the command table: the event argument,
// the start-up record, the history view and its export.
#include "app/telemetry/commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/telemetry/process_start.hpp"
#include "app/telemetry/test_support.hpp"
#include "tests/support/run_process.hpp"

namespace lorvix::telemetry {
namespace {

using nlohmann::json;
using telemetry_test::FakeClock;
using telemetry_test::TempDir;

// A state over a fresh folder and a fake clock, registered in a table of its own, so that tests
// pass through argument reading and replies as real calls do. `s` is built from dir and clock and
// must stay declared after them, as app must after states.
struct TelemetryCommands : ::testing::Test {
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<state::TelemetryState> s = telemetry_test::make_state(dir.path() / "config", clock);
  commands::StateRegistry states;
  commands::AppHandle app{states, nullptr};
  commands::Registry reg;

  void SetUp() override {
    states.manage(s);
    register_telemetry_commands(reg);
  }
  // The reply with its key order, or the rejection.
  commands::Reply call(std::string_view name, json args = json::object()) {
    auto r = reg.invoke(name, args, app);
    return r ? *r : commands::Reply(r.error().payload());
  }
  // Writes the rows straight into the table, so neither consent nor capture is involved. Row i
  // gets created_at i, event "e" plus i and a property i; on an empty table its id is i too. The
  // lock is released on return, before a command asks for it.
  void fill_history(int n) {
    auto h = s->history.lock_or_recover();
    auto stmt = h->connection().prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO telemetry_history (created_at, event, properties_json) SELECT i, 'e' || i, '{\"i\":' || i || '}' FROM n");
    ASSERT_TRUE(stmt->bind_all(n) && stmt->run());
  }
};

TEST_F(TelemetryCommands, CaptureTakesTheEventObjectAndRefusesAMalformedOne) {
  telemetry_test::grant(*s);
  EXPECT_EQ(call("telemetry_capture", {{"event", {{"event", "app.start"}, {"distinct_id", ""}}}}), nullptr);
  // The array form gives the fields by position: event, distinct_id, properties.
  EXPECT_EQ(call("telemetry_capture", {{"event", json::array({"exam.exported", "", {{"libCount", 2}}})}}), nullptr);
  auto h = telemetry_test::history_rows(*s);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].properties, json::object());
  // Rows come newest first, so index 0 is the second capture; its libCount of 2 is kept as the
  // bucket "2-3", not as the number.
  EXPECT_EQ(h[0].properties, (json{{"libCountBucket", "2-3"}}));
  EXPECT_EQ(s->flush_sender.channel->drain(), 2u);

  EXPECT_EQ(call("telemetry_capture", {{"event", {{"event", "app.start"}}}}),
            "invalid args `event` for command `telemetry_capture`: missing field `distinct_id`");
  EXPECT_EQ(call("telemetry_capture", {{"event", {{"event", 1}, {"distinct_id", ""}}}}),
            "invalid args `event` for command `telemetry_capture`: invalid type: integer `1`, expected a string");
  // Arguments that can't be read are refused before capture runs, so the count is unchanged.
  EXPECT_EQ(telemetry_test::history_rows(*s).size(), 2u);
}

TEST_F(TelemetryCommands, AppStartRecordsBothEventsUnderConsentOnly) {
  state::mark_process_start();
  EXPECT_EQ(call("telemetry_record_app_start"), nullptr);  // no consent: dropped
  EXPECT_TRUE(telemetry_test::history_rows(*s).empty());
  telemetry_test::grant(*s);
  EXPECT_EQ(call("telemetry_record_app_start"), nullptr);
  auto h = telemetry_test::history_rows(*s);
  ASSERT_EQ(h.size(), 2u);
  // Looked up by name, so the order of the two rows doesn't matter.
  std::map<std::string, json> by_name{{h[0].event, h[0].properties}, {h[1].event, h[1].properties}};
  EXPECT_EQ(by_name["app.start"], json(state::env_props()));
  ASSERT_TRUE(by_name["perf.startup"]["durationMs"].is_number_integer());
  EXPECT_GE(by_name["perf.startup"]["durationMs"].get<std::int64_t>(), 0);
}

TEST_F(TelemetryCommands, ViewHistoryLimits) {
  // More rows than the default limit, so the 100 rows below come from the limit and not from the
  // data.
  fill_history(150);
  auto all = call("telemetry_view_history");
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0].dump(), R"({"id":150,"created_at":150,"event":"e150","properties":{"i":150}})");
  EXPECT_EQ(call("telemetry_view_history", {{"limit", 0}}), commands::Reply::array());
  EXPECT_EQ(call("telemetry_view_history", {{"limit", 2}}).size(), 2u);
  // null counts as no limit given and brings the default back, unlike 0, which asks for no rows.
  EXPECT_EQ(call("telemetry_view_history", {{"limit", nullptr}}).size(), 100u);
  EXPECT_EQ(call("telemetry_view_history", {{"limit", -1}}),
            "invalid args `limit` for command `telemetry_view_history`: invalid value: integer `-1`, expected u64");
}

TEST_F(TelemetryCommands, ExportWritesTheNewestTenThousandIndented) {
  fill_history(12000);
  const auto out = dir / "export.json";
  EXPECT_EQ(call("telemetry_export_history", {{"path", out.string()}}), nullptr);
  const std::string text = test_support::read_bytes(out);
  auto rows = json::parse(text);
  ASSERT_EQ(rows.size(), 10000u);
  EXPECT_EQ(rows.front()["id"], 12000);
  // The newest 10000 of 12000 rows leave out ids 1 to 2000, so the last one exported is 2001.
  EXPECT_EQ(rows.back()["id"], 2001);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": 12000,\n    \"created_at\": 12000,\n")) << text.substr(0, 80);
  EXPECT_NE(text.back(), '\n');

  auto h = s->history.lock_or_recover();
  ASSERT_TRUE(h->clear_all());
  // Unlocked by hand: the export below takes the same lock and would wait for this one.
  h.unlock();
  EXPECT_EQ(call("telemetry_export_history", {{"path", out.string()}}), nullptr);
  EXPECT_EQ(test_support::read_bytes(out), "[]");
}

TEST_F(TelemetryCommands, ExportIntoAMissingFolderFailsAndCreatesNothing) {
  const auto out = dir / "missing" / "export.json";
  auto r = call("telemetry_export_history", {{"path", out.string()}});
  ASSERT_TRUE(r.is_string()) << r;
  EXPECT_EQ(r.get<std::string>().rfind("写文件失败（" + out.string() + "）：", 0), 0u) << r;
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(TelemetryCommands, AnExportThatFailsMidwayLeavesTheEarlierFileWhole) {
  constexpr const char* kChildTarget = "LORVIX_TEST_EXPORT_UNDER_FILE_LIMIT";
  // Filled before the limit below is set, as the database has to grow too. Indented, a row takes
  // about 100 bytes or more, so 200 rows make some 20 KB, far over 2048 bytes.
  fill_history(200);
  // The child, this test run again: its files may not grow past 2 KiB, so the
  // export's write fails part way. A fresh process rather than a fork, whose
  // copy of a lock another thread held at the fork would never be let go.
  if (const char* target = std::getenv(kChildTarget)) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error; by default the signal would
    // end the child before it could report one.
    rlimit limit{2048, 2048};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = call("telemetry_export_history", {{"path", target}});
    EXPECT_TRUE(r.is_string() && r.get<std::string>().starts_with("写文件失败（")) << r;
    // The child stops here; going on, it would start a child of its own.
    return;
  }
  const auto out = dir / "export.json";
  test_support::write_bytes(out, "earlier export");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // This variable tells the child which part to run and where to export.
  env.push_back(std::string(kChildTarget) + "=" + out.string());
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto child = testing::run_process("/proc/self/exe",
                                    {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                                    env, dir.path());
  // A failed check in the child makes its exit status non-zero, so it fails the parent as well.
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_EQ(test_support::read_bytes(out), "earlier export");
  // No partial or temporary file may be left beside the target.
  EXPECT_EQ(test_support::names_in(dir.path()), (std::vector<std::string>{"config", "export.json"}));
}

// The handle's registry holds no state, so the command is refused while its `state` argument is
// looked up.
TEST_F(TelemetryCommands, WithoutTheStateTheCommandsAreRefused) {
  commands::StateRegistry empty;
  commands::AppHandle bare{empty, nullptr};
  auto r = reg.invoke("telemetry_get_consent", json::object(), bare);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().payload().get<std::string>().find("state not managed"), std::string::npos);
}

}  // namespace
}  // namespace lorvix::telemetry
