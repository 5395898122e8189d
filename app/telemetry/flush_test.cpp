// Uploads against a fake analytics service with the clocks in the test's
// hands: thresholds, forced and unforced failures, the batch body, the loop's
// waits, and the daily roll-up.
#include "app/telemetry/flush.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "app/telemetry/consent.hpp"
#include "app/telemetry/test_support.hpp"

namespace lorvix::telemetry::state {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using telemetry_test::FakeClock;
using telemetry_test::TempDir;
using test_http_server::Response;

constexpr const char* kBase = "https://analytics.example.test";

struct Upload : ::testing::Test {
  TempDir dir;
  FakeClock clock;
  telemetry_test::FakeService service{kBase};
  // Declared last because with_config reads dir and clock, which must already be constructed.
  std::shared_ptr<TelemetryState> s = with_config();

  std::shared_ptr<TelemetryState> with_config() {
    state::Environment env;
    env.config_dir = dir.path();
    env.clock = clock.clock();
    env.analytics = TelemetryConfig{.key = "phc_test", .base = kBase};
    auto st = *TelemetryState::init(std::move(env));
    telemetry_test::grant(*st, "00000000000000ab");
    return st;
  }
  void enqueue(int n) {
    for (int i = 0; i < n; ++i)
      s->capture(TelemetryEvent::make("app.foreground", Properties{{"n", i}}));
    // Capturing may itself ask for a flush; discarding that request leaves the loop test with only
    // the ones it sends on purpose.
    s->flush_sender.channel->drain();
  }
  // The n that enqueue gave each event, in batch order, shows which events a request carried and
  // in what sequence.
  std::vector<int> sent_numbers(std::size_t request) {
    std::vector<int> out;
    const json body = json::parse(service.requests().at(request).body);
    for (const auto& item : body["batch"])
      out.push_back(item["properties"]["n"].get<int>());
    return out;
  }
};

TEST_F(Upload, WaitsForFiftyEventsOrFiveMinutes) {
  enqueue(49);
  // 49 events at 299 s miss both limits by one; the extra second below meets the age limit
  // exactly.
  clock.advance(299s);
  try_flush(*s, false);
  EXPECT_TRUE(service.requests().empty());
  clock.advance(1s);
  try_flush(*s, false);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(sent_numbers(0).size(), 49u);
  EXPECT_TRUE(telemetry_test::queued(*s).empty());

  enqueue(50);
  // Far short of 300 s, so here the count of 50 alone must open the way.
  clock.advance(60s);
  try_flush(*s, false);
  EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(Upload, TheBatchBodyAndRequest) {
  // The property tries to pass for the event's own id; the body below must carry the granted one
  // instead.
  TelemetryEvent e = TelemetryEvent::make("app.start", Properties{{"os", "linux"}, {"distinct_id", "spoofed"}});
  s->capture(e);
  clock.advance(5s);
  try_flush(*s, true);
  auto r = service.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].target, "/batch/");
  EXPECT_EQ(r[0].header("Content-Type"), "application/json");
  EXPECT_EQ(r[0].body,
            R"({"api_key":"phc_test","batch":[{"event":"app.start","properties":{"distinct_id":"00000000000000ab","os":"linux"}}]})");
}

TEST_F(Upload, DrainsAHundredAndTwentyInBatchesOfFiftyOldestFirst) {
  enqueue(120);
  // The queue goes from 120 to 70 to 20. The first two attempts pass on the count alone, with no
  // time between them.
  try_flush(*s, false);
  try_flush(*s, false);
  try_flush(*s, false);  // 20 left and just sent: waits
  ASSERT_EQ(service.requests().size(), 2u);
  std::vector<int> first(50), second(50);
  std::iota(first.begin(), first.end(), 0);
  std::iota(second.begin(), second.end(), 50);
  EXPECT_EQ(sent_numbers(0), first);
  EXPECT_EQ(sent_numbers(1), second);
  clock.advance(5s);
  try_flush(*s, true);
  ASSERT_EQ(service.requests().size(), 3u);
  EXPECT_EQ(sent_numbers(2).size(), 20u);
}

TEST_F(Upload, UnforcedFailuresCountAndForcedOnesDoNot) {
  service.answer([](const auto&) { return Response::text("busy", 503); });
  enqueue(50);
  clock.advance(5s);
  // Leaves the retry counts at 0 but still moves last_send, which is what stops the forced attempt
  // one second later.
  try_flush(*s, true);
  for (const auto& row : telemetry_test::queued(*s)) EXPECT_EQ(row.attempts, 0);
  clock.advance(1s);
  try_flush(*s, true);  // one second after the last attempt: no request
  EXPECT_EQ(service.requests().size(), 1u);

  // With 50 rows queued, unforced attempts ignore the time since the last send, so three can
  // follow one another directly.
  try_flush(*s, false);
  try_flush(*s, false);
  for (const auto& row : telemetry_test::queued(*s)) EXPECT_EQ(row.attempts, 2);
  try_flush(*s, false);
  EXPECT_TRUE(telemetry_test::queued(*s).empty());  // offered three times, then given up
  // One forced request and three unforced ones; the refused attempt never reached the service.
  EXPECT_EQ(service.requests().size(), 4u);
}

TEST_F(Upload, AnUnreachableServiceIsAFailedAttempt) {
  // Nothing listens on the discard port.
  auto dead = *http_agent::testing::Route::create("https://dead.example.test", "http://127.0.0.1:9");
  // A state with its own directory, so its queue is separate from the fixture's.
  state::Environment env;
  env.config_dir = dir.path() / "other";
  env.clock = clock.clock();
  env.analytics = TelemetryConfig{.key = "k", .base = "https://dead.example.test"};
  auto st = *TelemetryState::init(std::move(env));
  telemetry_test::grant(*st);
  // Just enough for the count limit, so the unforced attempt goes out without moving the clock.
  for (int i = 0; i < 50; ++i) st->capture(TelemetryEvent::make("app.foreground"));
  try_flush(*st, false);
  for (const auto& row : telemetry_test::queued(*st)) EXPECT_EQ(row.attempts, 1);
}

TEST_F(Upload, AQueuedRowThatNoLongerReadsIsDroppedNotSentForever) {
  {
    auto q = s->queue.lock_or_recover();
    // Written straight into the table: one row is JSON that does not make a full event, the other
    // is not JSON at all. Both get lower ids than the good event, so they stand ahead of it in the
    // batch.
    ASSERT_TRUE(q->connection().exec(
        "INSERT INTO telemetry_events (created_at, event_json) VALUES (1, '{\"event\":\"x\"}'), (2, 'garbage')"));
  }
  enqueue(1);
  clock.advance(5s);
  try_flush(*s, true);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(sent_numbers(0), std::vector<int>{0});
  EXPECT_TRUE(telemetry_test::queued(*s).empty());
}

TEST_F(Upload, NothingLeavesWithoutConsentOrConfiguration) {
  enqueue(60);
  // Withdrawn after the events were queued, so it is the check in try_flush that has to hold them
  // back.
  s->consent = kConsentDenied;
  try_flush(*s, false);
  // The second state has consent but no analytics configuration; its events are still queued, yet
  // none may be sent.
  state::Environment env;
  env.config_dir = dir.path() / "unconfigured";
  env.clock = clock.clock();
  auto bare = *TelemetryState::init(std::move(env));
  telemetry_test::grant(*bare);
  for (int i = 0; i < 60; ++i) bare->capture(TelemetryEvent::make("a"));
  try_flush(*bare, false);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(telemetry_test::queued(*bare).size(), 60u);
}

TEST_F(Upload, ManyRequestsWaitingMakeOneForcedAttemptFiveSecondsAfterTheLastSend) {
  enqueue(3);
  std::vector<std::chrono::steady_clock::duration> slept;
  // The loop's sleeps move the fake clock and are recorded, while the idle wait on the channel
  // takes 20 ms of real time.
  FlushLoop loop([&] { return s.get(); },
                 FlushLoop::Waits{.idle = 20ms, .sleep = [&](std::chrono::steady_clock::duration d) {
                                    slept.push_back(d);
                                    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d));
                                  }});
  EXPECT_FALSE(s->flush_receiver.lock_or_recover()->has_value());  // the loop took it
  // Two seconds after last_send, so the pass must sleep the remaining three before its forced
  // attempt.
  clock.advance(2s);
  for (int i = 0; i < 4; ++i) s->flush_sender.send();
  loop.pass();
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(slept[0], std::chrono::steady_clock::duration(3s));
  ASSERT_EQ(service.requests().size(), 1u);

  loop.pass();  // nothing asked: the idle wait runs out, too early for an unforced send
  EXPECT_EQ(service.requests().size(), 1u);
  enqueue(1);
  s->flush_sender.send();
  // The fake clock has stood still since the first upload, so this pass sleeps the full 5 s; that
  // is the second entry in slept.
  loop.pass();
  EXPECT_EQ(slept.size(), 2u);
  EXPECT_EQ(service.requests().size(), 2u);
}

// ---- the daily roll-up ----

struct RollUp : Upload {
  // Takes the samples as raw text and bypasses the writer, so that damaged rows can be placed too.
  void put(const std::string& day, const std::string& metric, const std::string& samples) {
    auto perf = s->perf.lock_or_recover();
    auto stmt = perf->connection().prepare("INSERT INTO perf_daily VALUES (?, ?, ?)");
    ASSERT_TRUE(stmt->bind_all(day, metric, samples) && stmt->run());
  }
  std::size_t rows(const std::string& day) {
    auto perf = s->perf.lock_or_recover();
    auto stmt = perf->connection().prepare("SELECT COUNT(*) FROM perf_daily WHERE day = ?");
    stmt->bind_all(day);
    stmt->step();
    return static_cast<std::size_t>(stmt->column_int64(0));
  }
  // Keyed by event name, so summaries of one metric for two days would collapse into one entry;
  // the check after midnight therefore uses history_rows.
  std::map<std::string, json> summaries() {
    std::map<std::string, json> out;
    for (const auto& e : telemetry_test::history_rows(*s)) out[e.event] = e.properties;
    return out;
  }
  // Counted from the fake clock's today, so the same offset names another date once the clock
  // advances.
  std::string day(int offset) { return perf_daily::PerfDaily::day_of(clock.wall_ms() + offset * 86400000LL); }
};

TEST_F(RollUp, SummarisesYesterdayOnlyAndDeletesItsRows) {
  json hundred = json::array();
  // Stored in descending order, so the expected 50 and 99 come out only if the samples are sorted
  // first.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  put(day(-1), "scan", "[7]");
  put(day(-1), "search", hundred.dump());
  // No samples: no summary may appear, yet the row must go with its day.
  put(day(-1), "render", "[]");
  // Lies before the remembered day, where the walk starts, so this row is never reached.
  put(day(-3), "scan", "[1]");
  put(day(0), "scan", "[2]");
  std::string remembered = day(-1);
  roll_up(*s, remembered);
  EXPECT_EQ(remembered, day(0));
  auto got = summaries();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["perf.scan.daily"], (json{{"count", 1}, {"p50", 7}, {"p99", 7}}));
  EXPECT_EQ(got["perf.search.daily"], (json{{"count", 100}, {"p50", 50}, {"p99", 99}}));
  EXPECT_EQ(rows(day(-1)), 0u);
  EXPECT_EQ(rows(day(-3)), 1u);
  EXPECT_EQ(rows(day(0)), 1u);

  // The next pass on the same day does nothing; after midnight today's turn comes.
  roll_up(*s, remembered);
  EXPECT_EQ(summaries().size(), 2u);
  // day(-1) now names the former today, whose only sample is 2.
  clock.advance(24h);
  roll_up(*s, remembered);
  EXPECT_EQ(rows(day(-1)), 0u);
  auto h = telemetry_test::history_rows(*s);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].properties, (json{{"count", 1}, {"p50", 2}, {"p99", 2}}));
}

TEST_F(RollUp, WithoutConsentTheRowsGoAndNothingIsCaptured) {
  // roll_up does not look at consent: it still summarises and deletes the rows, and capture is
  // what drops the events.
  s->consent = kConsentDenied;
  put(day(-1), "scan", "[7]");
  std::string remembered = day(-1);
  roll_up(*s, remembered);
  EXPECT_EQ(rows(day(-1)), 0u);
  EXPECT_TRUE(summaries().empty());
}

TEST_F(RollUp, ADamagedRowKeepsTheWholeDay) {
  put(day(-1), "scan", "[7]");
  // The negative sample cannot be read, so the good scan row stays as well and its summary is not
  // captured.
  put(day(-1), "render", "[-1]");
  std::string remembered = day(-1);
  roll_up(*s, remembered);
  EXPECT_EQ(rows(day(-1)), 2u);
  EXPECT_TRUE(summaries().empty());
  // The remembered day moves on even so; the next roll-up will not return to the damaged day.
  EXPECT_EQ(remembered, day(0));
}

TEST(NextDay, CalendarArithmetic) {
  EXPECT_EQ(next_day("2024-02-28"), "2024-02-29");
  EXPECT_EQ(next_day("2023-02-28"), "2023-03-01");
  EXPECT_EQ(next_day("2024-12-31"), "2025-01-01");
  // Has the right length and shape and fails only as a calendar date; the text below already fails
  // on its length.
  EXPECT_FALSE(next_day("2024-13-01"));
  EXPECT_FALSE(next_day("garbage"));
}

}  // namespace
}  // namespace lorvix::telemetry::state

namespace lorvix::telemetry::state {
namespace {

TEST(BackgroundThreads, EndWhenTheirRegistryShutsDown) {
  TempDir dir;
  FakeClock clock;
  // Real time, because the shutdown itself is measured. The registry goes out of scope with the
  // inner block, and a thread that slept out its minute would overrun the 10 s limit.
  auto started = std::chrono::steady_clock::now();
  {
    commands::StateRegistry states;
    states.manage(telemetry_test::make_state(dir.path(), clock));
    commands::AppHandle app{states, nullptr};
    spawn_flush_loop(app);
    spawn_memory_monitor(app);
    spawn_consent_loader(app);
    std::this_thread::sleep_for(50ms);  // both loops are in their minute-long waits
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace lorvix::telemetry::state
