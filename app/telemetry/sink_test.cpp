// The interface sink on a real state: samples into the daily store, other
// events into capture; the memory monitor's crossings.
#include "app/telemetry/sink.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/telemetry/test_support.hpp"
#include "app/telemetry_events/event_sink.hpp"

namespace lorvix::telemetry {
namespace {

using nlohmann::json;
using telemetry_test::FakeClock;
using telemetry_test::TempDir;

// Members are destroyed in reverse order, so the state goes before the clock and directory it was
// made with.
struct Sink : ::testing::Test {
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<state::TelemetryState> s = telemetry_test::make_state(dir.path(), clock);

  void sample(std::string name, Properties props = {}) { deliver(*s, TelemetryEvent::make(std::move(name), props)); }
  // Reads the row for the fake clock's current day, so advancing the clock changes which row is
  // seen.
  std::string samples(const std::string& metric) { return telemetry_test::stored_samples(*s, metric, clock.wall_ms()); }
};

// Consent is not granted here, yet the samples are stored. A duration that is missing, fractional
// or negative is kept as 0, which gives the three zeros after 850.
TEST_F(Sink, SamplesLandInTodaysRowWhateverTheConsent) {
  sample("perf.scan.record", {{"durationMs", 850}});
  sample("perf.scan.record");
  sample("perf.scan.record", {{"durationMs", 12.5}});
  sample("perf.scan.record", {{"durationMs", -3}});
  sample("perf.index.full.record", {{"durationMs", 4}});
  // The shortest name that still counts as a sample; its metric is the empty string.
  sample("perf..record", {{"durationMs", 1}});
  EXPECT_EQ(samples("scan"), "[850,0,0,0]");
  EXPECT_EQ(samples("index.full"), "[4]");
  EXPECT_EQ(samples(""), "[1]");
  // Storing samples must not load the consent as a side effect.
  EXPECT_EQ(s->consent.load(), state::kConsentNotLoaded);

  // One day later the same metric starts a new row, so only the new sample shows.
  clock.advance(std::chrono::hours(24));
  sample("perf.scan.record", {{"durationMs", 9}});
  EXPECT_EQ(samples("scan"), "[9]");
}

// Samples go through the store's writer: a burst from several threads keeps
// every sample and each thread's order, and dropping the state drains the
// queue into the file.
TEST_F(Sink, ABurstKeepsEverySampleInOrderAndTheLastOnesReachTheFile) {
  // 4 × 50 = 200 samples stay under the cap of 1000, so none may be trimmed.
  constexpr int kThreads = 4, kEach = 50;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        // Each value carries its thread and position: 2006 is the seventh sample of thread 2. This
        // works while kEach is at most 1000.
        for (int i = 0; i < kEach; ++i) sample("perf.search.record", {{"durationMs", t * 1000 + i}});
      });
    }
    for (auto& t : threads) t.join();
  }
  sample("perf.scan.record", {{"durationMs", 1}});
  sample("perf.scan.record", {{"durationMs", 2}});
  // The state must be gone before the same directory is opened again, so that the read below sees
  // what was drained.
  s.reset();

  auto reopened = telemetry_test::make_state(dir.path(), clock);
  const auto stored = json::parse(telemetry_test::stored_samples(*reopened, "search", clock.wall_ms()));
  ASSERT_EQ(stored.size(), std::size_t(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& v : stored) {
    const int t = v.get<int>() / 1000;
    // Threads may interleave freely; only the order within each one is checked, with next[t] as
    // the position expected from thread t.
    ASSERT_EQ(v.get<int>() % 1000, next[t]++) << "thread " << t;
  }
  EXPECT_EQ(telemetry_test::stored_samples(*reopened, "scan", clock.wall_ms()), "[1,2]");
}

// Each name misses the sample pattern in its own way: "perf.record" is too short,
// "perf.render.daily" lacks the suffix and "richBlock.rendered" lacks the prefix.
TEST_F(Sink, OtherNamesGoToCapture) {
  telemetry_test::grant(*s);
  for (const char* name : {"perf.record", "perf.render.daily", "richBlock.rendered"}) sample(name, {{"durationMs", 3}});
  auto h = telemetry_test::history_rows(*s);
  ASSERT_EQ(h.size(), 3u);
  // The clock stands still, so the rows may share a time and their order is not fixed; a set
  // compares names only.
  std::set<std::string> names;
  for (const auto& e : h) names.insert(e.event);
  EXPECT_EQ(names, (std::set<std::string>{"perf.record", "perf.render.daily", "richBlock.rendered"}));
}

TEST_F(Sink, TheThousandAndFirstSamplePushesOutTheFirst) {
  {
    // Fills the row to exactly the cap with 0 to 999, so the next sample is the first to force a
    // trim.
    json many = json::array();
    for (int i = 0; i < 1000; ++i) many.push_back(i);
    // The block ends the lock and the statement before the new sample goes through the writer.
    auto perf = s->perf.lock_or_recover();
    auto stmt = perf->connection().prepare("INSERT INTO perf_daily VALUES (?, 'search', ?)");
    ASSERT_TRUE(stmt->bind_all(perf_daily::PerfDaily::day_of(clock.wall_ms()), many.dump()) && stmt->run());
  }
  sample("perf.search.record", {{"durationMs", 5000}});
  auto stored = json::parse(samples("search"));
  ASSERT_EQ(stored.size(), 1000u);
  // 0 was pushed out, so the array now runs from 1 to 999 and ends with 5000.
  EXPECT_EQ(stored.front(), 1);
  EXPECT_EQ(stored.back(), 5000);
}

TEST_F(Sink, ADamagedRowLosesEverySampleAndStaysAsItWas) {
  {
    auto perf = s->perf.lock_or_recover();
    // The stored text is valid JSON, but its second element is not a number, so the strict read as
    // integers fails.
    auto stmt = perf->connection().prepare("INSERT INTO perf_daily VALUES (?, 'render', '[1,\"x\"]')");
    ASSERT_TRUE(stmt->bind_all(perf_daily::PerfDaily::day_of(clock.wall_ms())) && stmt->run());
  }
  ::testing::internal::CaptureStderr();
  sample("perf.render.record", {{"durationMs", 7}});
  sample("perf.render.record", {{"durationMs", 8}});
  // Samples are written by queued jobs, so they must finish before the capture of standard error
  // ends.
  s->flush_writes();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Column 6 is the closing quote of "x" in [1,"x"].
  const std::string line =
      "[telemetry] perf_daily record(render) 失败：invalid type: string \"x\", expected u64 at line 1 column 6\n";
  // One line for each of the two samples: the second meets the same unreadable row.
  EXPECT_EQ(err, line + line);
  EXPECT_EQ(samples("render"), "[1,\"x\"]");
}

TEST(InterfaceSink, InstalledOnceAndReachesTheRegisteredState) {
  auto& installed = telemetry_test::installed_telemetry();
  auto& s = *installed.state;
  // The sink slot is process-wide and this state may hold earlier rows, so the test counts from
  // here.
  const auto before = telemetry_test::history_rows(s).size();
  // The expected row below holds only tool; query must not reach the history.
  record_interface_event_json("mcp.tool_called", json{{"tool", "search"}, {"query", "secret"}});
  // Properties that are not an object, here an array and then null, are recorded as an empty
  // object.
  record_interface_event_json("http.api_called", json::array({1, 2}));
  record_interface_event_json("http.token_issued", nullptr);
  // A later installation changes nothing.
  EXPECT_FALSE(set_interface_sink([](TelemetryEvent) { FAIL() << "replaced sink called"; }));
  record_interface_event_json("mcp.session_ended", json{{"transport", "http"}});

  auto h = telemetry_test::history_rows(s);
  ASSERT_EQ(h.size(), before + 4);
  std::map<std::string, json> by_name;
  // History is newest first, so the first four rows are the ones added here; the map removes any
  // dependence on their order.
  for (std::size_t i = 0; i < 4; ++i) by_name[h[i].event] = h[i].properties;
  EXPECT_EQ(by_name["mcp.tool_called"], (json{{"tool", "search"}}));
  EXPECT_EQ(by_name["http.api_called"], json::object());
  EXPECT_EQ(by_name["http.token_issued"], json::object());
  EXPECT_EQ(by_name["mcp.session_ended"], (json{{"transport", "http"}}));
}

TEST_F(Sink, TheMonitorReportsEachCrossingOfOneGibibyteOnce) {
  telemetry_test::grant(*s);
  MemoryMonitor monitor;
  const std::uint64_t mib = 1048576;
  // 900 is below, 1100 reports, the missing reading changes nothing and 1200 is still the same
  // crossing. 950 clears the flag, so the last reading reports again; one byte short of 1051 MiB,
  // it rounds down to 1050.
  for (std::optional<std::uint64_t> reading :
       {std::optional<std::uint64_t>(900 * mib), std::optional<std::uint64_t>(1100 * mib),
        std::optional<std::uint64_t>(std::nullopt), std::optional<std::uint64_t>(1200 * mib),
        std::optional<std::uint64_t>(950 * mib), std::optional<std::uint64_t>(1050 * mib + mib - 1)})
    monitor.observe(reading, s.get());
  auto h = telemetry_test::history_rows(*s);
  ASSERT_EQ(h.size(), 2u);
  std::multiset<std::int64_t> peaks;
  for (const auto& e : h) {
    EXPECT_EQ(e.event, "perf.memoryHigh");
    peaks.insert(e.properties["peakMB"].get<std::int64_t>());
  }
  EXPECT_EQ(peaks, (std::multiset<std::int64_t>{1100, 1050}));
  // The flush channel holds as many entries as there were reports.
  EXPECT_EQ(s->flush_sender.channel->drain(), 2u);

  MemoryMonitor stateless;
  stateless.observe(2000 * mib, nullptr);  // no state: the flag still moves
  // The size is still above the threshold, so this is no new crossing and the history stays at two
  // rows.
  stateless.observe(2000 * mib, s.get());
  EXPECT_EQ(telemetry_test::history_rows(*s).size(), 2u);
}

TEST(MemoryReading, ResidentSizeOfThisProcess) {
  auto bytes = read_resident_bytes();
  ASSERT_TRUE(bytes);
  // The floor of 1 MiB also tells bytes from pages: a small process's bare page count would fall
  // below it.
  EXPECT_GT(*bytes, 1u << 20);
}

}  // namespace
}  // namespace lorvix::telemetry
