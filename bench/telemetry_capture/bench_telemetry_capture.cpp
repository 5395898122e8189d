// Capture benchmark: TelemetryState::capture runs on the interface thread
// and hands its rows to the stores' writers. Timed: each call, and the whole
// run until the last row is on disk, per event; beside the same rows (two
// inserts, two deletes per event) run bare on the same files and
// connections in one transaction per batch of the writers' mean size. The
// queue is filled to its cap first, so the size cap deletes a row every time.
//
// bench_telemetry_capture [events=2000] [work-dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <stdlib.h>

#include "app/telemetry/state.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using namespace lorvix::telemetry;
using Clock = std::chrono::steady_clock;

namespace {

TelemetryEvent sample_event(int i) {
  return TelemetryEvent::make("exam.exported", Properties{{"subject", "高中数学"},
                                                          {"questionCount", 40 + i % 300},
                                                          {"format", "pdf"},
                                                          {"engine", "typst"},
                                                          {"filePath", "/home/t/exam.pdf"},
                                                          {"durationMs", 1200 + i % 97}});
}

template <class... Args>
void run(sqlite::Connection& conn, const char* sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt || !stmt->bind_all(args...) || !stmt->run()) {
    std::fprintf(stderr, "statement failed: %s\n", sql);
    std::exit(1);
  }
}

struct Stats {
  double p50, p99, mean;
};

Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size())};
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 2000;
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "lorvix-bench-telemetry";
  fs::remove_all(work);
  fs::create_directories(work);

  state::Environment env;
  env.config_dir = work;
  env.device_id = [](const fs::path&) -> Result<std::string> { return std::string(64, 'a'); };
  auto created = state::TelemetryState::init(std::move(env));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().text().c_str());
    return 1;
  }
  auto& s = **created;
  s.consent = state::kConsentGranted;
  *s.distinct_id_cache.lock_or_recover() = std::string("0123456789abcdef");

  // Bare rows of the same size as what capture writes.
  TelemetryEvent shaped = sample_event(0);
  shaped.distinct_id = "0123456789abcdef";
  state::apply_bucketing(shaped.properties);
  const std::string props = nlohmann::json(shaped.properties).dump();
  const std::string event_json = *to_json_text(shaped);

  for (int i = 0; i < 1000; ++i) s.capture(sample_event(i));  // queue at its cap
  s.flush_writes();
  s.flush_sender.channel->drain();

  std::vector<double> capture_us;
  capture_us.reserve(events);
  const std::uint64_t batches_before = s.queue_writes->batches() + s.history_writes->batches();
  const auto c0 = Clock::now();
  for (int i = 0; i < events; ++i) {
    auto t0 = Clock::now();
    s.capture(sample_event(i));
    capture_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  s.flush_writes();
  const double capture_total_us = std::chrono::duration<double, std::micro>(Clock::now() - c0).count();
  const std::uint64_t batches = s.queue_writes->batches() + s.history_writes->batches() - batches_before;
  // Two writers, one row each per event.
  const int batch = std::max(1, static_cast<int>(2.0 * events / static_cast<double>(std::max<std::uint64_t>(batches, 1))));

  const auto b0 = Clock::now();
  for (int done = 0; done < events;) {
    const int n = std::min(batch, events - done);
    auto q = s.queue.lock_or_recover();
    auto h = s.history.lock_or_recover();
    auto hq = h->connection().transaction(true);
    for (int i = 0; i < n; ++i) {
      const std::int64_t now = s.clock.wall_ms();
      run(h->connection(), "INSERT INTO telemetry_history (created_at, event, properties_json) VALUES (?, ?, ?)", now,
          shaped.event, props);
      run(h->connection(), "DELETE FROM telemetry_history WHERE created_at < ?", now - 2592000000);
    }
    if (!hq || !hq->commit()) return 1;
    auto qq = q->connection().transaction(true);
    for (int i = 0; i < n; ++i) {
      run(q->connection(), "INSERT INTO telemetry_events (created_at, event_json) VALUES (?, ?)", s.clock.wall_ms(),
          event_json);
      run(q->connection(),
          "DELETE FROM telemetry_events WHERE id NOT IN (SELECT id FROM telemetry_events ORDER BY id DESC LIMIT 1000)");
    }
    if (!qq || !qq->commit()) return 1;
    done += n;
  }
  const double bare_total_us = std::chrono::duration<double, std::micro>(Clock::now() - b0).count();

  const Stats c = stats(capture_us);
  fmt::print("events {}  (files in {}), writer batches {} (mean {} rows)\n", events, work.string(), batches, batch);
  fmt::print("capture call           p50 {:.1f} us  p99 {:.1f} us  mean {:.1f} us\n", c.p50, c.p99, c.mean);
  fmt::print("on disk, per event     capture {:.1f} us   bare rows in batches of {} {:.1f} us   ratio {:.2f}"
             "   (targets <= 2000 us, <= 1.20)\n",
             capture_total_us / events, batch, bare_total_us / events, capture_total_us / bare_total_us);
  s.flush_writes();
  fs::remove_all(work);
  return 0;
}
