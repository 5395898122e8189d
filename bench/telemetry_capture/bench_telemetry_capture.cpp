// Capture benchmark: TelemetryState::capture runs on the interface thread,
// so it should cost little more than its four SQLite statements (two
// inserts, two deletes). Each round times one capture and then the same
// four statements with prepared texts bound directly, on the same files and
// connections, so both pay the same journal and disk costs; the queue is
// filled to its cap first, so the size cap deletes a row every time.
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
    std::fprintf(stderr, "%s\n", created.error().c_str());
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
  s.flush_sender.channel->drain();

  std::vector<double> capture_us, bare_us;
  capture_us.reserve(events);
  bare_us.reserve(events);
  for (int i = 0; i < events; ++i) {
    auto t0 = Clock::now();
    s.capture(sample_event(i));
    auto t1 = Clock::now();
    {
      auto q = s.queue.lock_or_recover();
      auto h = s.history.lock_or_recover();
      const std::int64_t now = s.clock.wall_ms();
      run(h->connection(), "INSERT INTO telemetry_history (created_at, event, properties_json) VALUES (?, ?, ?)", now,
          shaped.event, props);
      run(h->connection(), "DELETE FROM telemetry_history WHERE created_at < ?", now - 2592000000);
      run(q->connection(), "INSERT INTO telemetry_events (created_at, event_json) VALUES (?, ?)", now, event_json);
      run(q->connection(),
          "DELETE FROM telemetry_events WHERE id NOT IN (SELECT id FROM telemetry_events ORDER BY id DESC LIMIT 1000)");
    }
    auto t2 = Clock::now();
    capture_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }

  const Stats c = stats(capture_us), b = stats(bare_us);
  fmt::print("events {}  (files in {})\n", events, work.string());
  fmt::print("{:<22}{:>12}{:>12}{:>12}\n", "", "p50 us", "p99 us", "mean us");
  fmt::print("{:<22}{:>12.1f}{:>12.1f}{:>12.1f}\n", "capture", c.p50, c.p99, c.mean);
  fmt::print("{:<22}{:>12.1f}{:>12.1f}{:>12.1f}\n", "four bare statements", b.p50, b.p99, b.mean);
  fmt::print("{:<22}{:>12.2f}{:>12.2f}{:>12.2f}   (target <= 1.20)\n", "ratio", c.p50 / b.p50, c.p99 / b.p99,
             c.mean / b.mean);
  fs::remove_all(work);
  return 0;
}
