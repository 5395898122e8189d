// Test helpers around the telemetry state: a clock that tests move by hand,
// states on scratch directories, and the process's one interface sink for
// tests of other areas that check what their events leave behind.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "app/base/net/testing/test_http_server.hpp"
#include "app/commands/state.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/telemetry_events/event_sink.hpp"
#include "tests/support/scratch.hpp"
#include "app/telemetry/sink.hpp"
#include "app/telemetry/state.hpp"

namespace lorvix::telemetry_test {

using test_support::TempDir;
namespace state = telemetry::state;
namespace perf_daily = telemetry::perf_daily;
namespace history = telemetry::history;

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

// A keychain service name of this test process alone, so that tests running
// side by side never share an entry.
inline std::string unique_service() {
  static std::atomic<int> n{0};
  return "app.lorvix.test.telemetry." + std::to_string(::getpid()) + "." + std::to_string(n++);
}

// Whether the real keychain is usable; the test fails when it is required
// (scripts/with-keyring) and is skipped otherwise.
#define LORVIX_REQUIRE_KEYRING()                                                              \
  do {                                                                                        \
    const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");                                   \
    std::string why;                                                                          \
    if (!bus || !*bus) why = "no session bus";                                                \
    else if (auto p = keyring_backend::SecretServiceBackend::probe(); !p) why = p.error();    \
    if (!why.empty()) {                                                                       \
      if (::getenv("LORVIX_KEYRING_REQUIRED")) FAIL() << "Secret Service required: " << why; \
      GTEST_SKIP() << "Secret Service not usable: " << why;                                   \
    }                                                                                         \
  } while (0)

// A state on `dir` with the test's clock and keychain service.
inline std::shared_ptr<state::TelemetryState> make_state(const std::filesystem::path& dir, const FakeClock& clock,
                                                         std::string service = unique_service()) {
  state::Environment env;
  env.config_dir = dir;
  env.device_id = [](const std::filesystem::path&) -> Result<std::string> {
    return std::string("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  };
  env.keychain_service = std::move(service);
  env.clock = clock.clock();
  return *state::TelemetryState::init(std::move(env));
}

// Consent granted and an identifier already formed.
inline void grant(state::TelemetryState& s, std::string id = "00000000000000ab") {
  s.consent = state::kConsentGranted;
  *s.distinct_id_cache.lock_or_recover() = std::move(id);
}

// A fake peer behind an https base: every request is kept, the answer is
// what `answer` says (200 "{}" unless set).
class FakeService {
 public:
  explicit FakeService(std::string base)
      : server_([this](const test_http_server::Request& r) {
          std::function<test_http_server::Response(const test_http_server::Request&)> answer;
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
            answer = answer_;
          }
          return answer ? answer(r) : test_http_server::Response::text("{}");
        }),
        route_(std::move(*http_agent::testing::Route::create(base, server_.base_url()))) {}

  void answer(std::function<test_http_server::Response(const test_http_server::Request&)> fn) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(fn);
  }
  std::vector<test_http_server::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<test_http_server::Request> requests_;  // guarded by mutex_
  std::function<test_http_server::Response(const test_http_server::Request&)> answer_;  // guarded by mutex_
  test_http_server::Server server_;
  http_agent::testing::Route route_;
};

// Rows of the queue as (id, event_json, attempts).
struct QueuedRow {
  std::int64_t id;
  std::string event_json;
  std::int64_t attempts;
};
inline std::vector<QueuedRow> queued(state::TelemetryState& s) {
  s.flush_writes();
  auto q = s.queue.lock_or_recover();
  auto stmt = q->connection().prepare("SELECT id, event_json, attempts FROM telemetry_events ORDER BY id");
  std::vector<QueuedRow> out;
  while (stmt && stmt->step().value_or(sqlite::Step::done) == sqlite::Step::row)
    out.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_int64(2)});
  return out;
}

inline std::vector<history::HistoryEntry> history_rows(state::TelemetryState& s, std::uint64_t limit = 100000) {
  s.flush_writes();
  return s.history.lock_or_recover()->recent(limit).value_or(std::vector<history::HistoryEntry>{});
}

// Samples of one metric on the day of `wall_ms`, as stored.
inline std::string stored_samples(state::TelemetryState& s, const std::string& metric, std::int64_t wall_ms) {
  s.flush_writes();
  auto perf = s.perf.lock_or_recover();
  auto stmt = perf->connection().prepare("SELECT samples_json FROM perf_daily WHERE day = ?1 AND metric = ?2");
  if (!stmt || !stmt->bind_all(perf_daily::PerfDaily::day_of(wall_ms), metric)) return "<query failed>";
  auto step = stmt->step();
  if (!step || *step != sqlite::Step::row) return "";
  return stmt->column_text(0);
}

// The history's newest row id (0 when empty), to look at what comes after.
inline std::int64_t last_history_id(state::TelemetryState& s) {
  s.flush_writes();
  auto h = s.history.lock_or_recover();
  auto stmt = h->connection().prepare("SELECT COALESCE(MAX(id), 0) FROM telemetry_history");
  return stmt && stmt->step().value_or(sqlite::Step::done) == sqlite::Step::row ? stmt->column_int64(0) : 0;
}

// Events captured into the history after row `after`, oldest first: (name, properties).
inline std::vector<std::pair<std::string, nlohmann::json>> captured_since(state::TelemetryState& s, std::int64_t after) {
  s.flush_writes();
  auto h = s.history.lock_or_recover();
  auto stmt = h->connection().prepare("SELECT event, properties_json FROM telemetry_history WHERE id > ? ORDER BY id");
  std::vector<std::pair<std::string, nlohmann::json>> out;
  if (!stmt || !stmt->bind_all(after)) return out;
  while (stmt->step().value_or(sqlite::Step::done) == sqlite::Step::row)
    out.emplace_back(stmt->column_text(0), nlohmann::json::parse(stmt->column_text(1), nullptr, false));
  return out;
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
