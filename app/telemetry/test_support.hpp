// Test helpers around the telemetry state: a clock that tests move by hand,
// states on scratch directories, and the process's one interface sink for
// tests of other areas that check what their events leave behind.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/state.hpp"
#include "app/storage/test_support.hpp"
#include "app/telemetry/event_sink.hpp"
#include "app/telemetry/sink.hpp"
#include "app/telemetry/state.hpp"

namespace lorvix::telemetry_test {

using storage_test::TempDir;
namespace state = telemetry::state;
namespace perf_daily = telemetry::perf_daily;

// Wall and monotonic time that only move when told to; copies share them.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t wall_ms = 1'750'000'000'000)
      : wall_(std::make_shared<std::atomic<std::int64_t>>(wall_ms)),
        steady_(std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000)) {}

  void advance(std::chrono::milliseconds d) const {
    *wall_ += d.count();
    *steady_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  std::int64_t wall_ms() const { return *wall_; }
  std::chrono::steady_clock::time_point steady() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_->load()));
  }

  state::Clock clock() const {
    return state::Clock{.wall_ms = [w = wall_] { return w->load(); },
                        .steady = [s = steady_] {
                          return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(s->load()));
                        }};
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> wall_;
  std::shared_ptr<std::atomic<std::int64_t>> steady_;
};

// Samples of one metric on the day of `wall_ms`, as stored.
inline std::string stored_samples(state::TelemetryState& s, const std::string& metric, std::int64_t wall_ms) {
  auto perf = s.perf.lock_or_recover();
  auto stmt = perf->connection().prepare("SELECT samples_json FROM perf_daily WHERE day = ?1 AND metric = ?2");
  if (!stmt || !stmt->bind_all(perf_daily::PerfDaily::day_of(wall_ms), metric)) return "<query failed>";
  auto step = stmt->step();
  if (!step || *step != sqlite::Step::row) return "";
  return stmt->column_text(0);
}

// The one sink of this test process, installed on first use: a state on a
// scratch directory with consent granted and an identifier already formed,
// so that captured events reach the history and the queue.
struct InstalledTelemetry {
  TempDir dir;
  commands::StateRegistry states;
  std::shared_ptr<state::TelemetryState> state;
};

inline InstalledTelemetry& installed_telemetry() {
  static InstalledTelemetry t;
  static const bool ready = [] {
    state::Environment env;
    env.config_dir = t.dir.path();
    env.device_id = [](const std::filesystem::path&) -> Result<std::string> { return std::string(64, 'a'); };
    t.state = *state::TelemetryState::init(std::move(env));
    t.state->consent = state::kConsentGranted;
    *t.state->distinct_id_cache.lock_or_recover() = std::string("00000000000000ab");
    t.states.manage(t.state);
    telemetry::install_interface_sink(commands::AppHandle{t.states, nullptr});
    return true;
  }();
  (void)ready;
  return t;
}

}  // namespace lorvix::telemetry_test
