/*
 * Routes interface events and watches the process's memory. deliver asks sample_metric whether an
 * event is a performance sample: if so its duration is queued on the state's perf writer,
 * otherwise the event goes to capture. The writer later runs append_sample, which rewrites the
 * JSON array for that day and metric. The memory monitor has its own worker thread and reports
 * through capture.
 */
#include "app/telemetry/sink.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/telemetry_events/event_sink.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::telemetry {
namespace {

constexpr std::size_t kMaxSamples = 1000;

constexpr const char* kReadSamples = "SELECT samples_json FROM perf_daily WHERE day = ?1 AND metric = ?2";
constexpr const char* kWriteSamples =
    "INSERT INTO perf_daily(day, metric, samples_json) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(day, metric) DO UPDATE SET samples_json = excluded.samples_json";

// A missing, negative or fractional duration becomes 0, so the sample is still stored and counted.
std::uint64_t duration_of(const Properties& props) {
  auto it = props.find("durationMs");
  return it == props.end() ? 0 : non_negative_integer(it->second).value_or(0);
}

// Read, append and write back in the batch: samples of one metric that
// share a batch keep their order.
void append_sample(sqlite::Connection& conn, const std::string& day, const std::string& metric,
                   std::uint64_t value) {
  // Stays empty when the day has no row for this metric, so the first sample writes an array of
  // one.
  std::vector<std::uint64_t> samples;
  {
    auto stmt = conn.prepare(kReadSamples);
    if (stmt && stmt->bind_all(day, metric)) {
      if (auto step = stmt->step(); step && *step == sqlite::Step::row) {
        auto parsed = json_strict::read<std::vector<std::uint64_t>>(stmt->column_text(0));
        if (!parsed) {
          fmt::print(stderr, "[telemetry] perf_daily record({}) 失败：{}\n", metric, parsed.error());
          // Returning here leaves the unreadable row as it is, and later samples for the same day
          // and metric end here too.
          return;
        }
        samples = std::move(*parsed);
      }
    }
  }
  samples.push_back(value);
  // Drops from the front, so the newest samples stay: with 1001 entries only the first goes.
  if (samples.size() > kMaxSamples) samples.erase(samples.begin(), samples.end() - kMaxSamples);
  auto stmt = conn.prepare(kWriteSamples);
  // A failed prepare is carried into written, so prepare, bind and run failures share the one
  // message below.
  sqlite::SqlResult<void> written = stmt ? stmt->bind_all(day, metric, nlohmann::json(samples).dump())
                                         : sqlite::SqlResult<void>(fail(stmt.error()));
  if (written) written = stmt->run();
  if (!written) fmt::print(stderr, "[telemetry] perf_daily record({}) 失败：{}\n", metric, written.error().message);
}

// The day is the sample's own, not its batch's.
void record_sample(state::TelemetryState& state, const std::string& metric, std::uint64_t value) {
  // The date is fixed while the job is built, because the writer may run it after midnight.
  // Everything is captured by value since the job outlives this call.
  state.perf_writes->push([day = perf_daily::PerfDaily::day_of(state.clock.wall_ms()), metric,
                           value](sqlite::Connection* conn) {
    if (conn) append_sample(*conn, day, metric, value);
  });
}

}  // namespace

std::optional<std::string> sample_metric(std::string_view name) {
  // 12 is the length of "perf." plus ".record". "perf.scan.record" has 16 characters and gives the
  // 4 from offset 5, "scan"; "perf..record" gives an empty metric. The size check rejects
  // "perf.record", where prefix and suffix would share a dot.
  if (name.size() < 12 || !name.starts_with("perf.") || !name.ends_with(".record")) return std::nullopt;
  return std::string(name.substr(5, name.size() - 12));
}

void deliver(state::TelemetryState& state, TelemetryEvent event) {
  auto metric = sample_metric(event.event);
  if (!metric) {
    state.capture(std::move(event));
    return;
  }
  // Samples are not captured: they leave the machine only as daily summaries.
  record_sample(state, *metric, duration_of(event.properties));
}

void install_interface_sink(commands::AppHandle app) {
  // The state is looked up for each event, so events that arrive while none is registered are
  // dropped.
  set_interface_sink([app](TelemetryEvent event) {
    if (auto* state = app.states.find<state::TelemetryState>()) deliver(*state, std::move(event));
  });
}

std::optional<std::uint64_t> read_resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // The first two fields of statm are total and resident size, both in pages.
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

void MemoryMonitor::observe(std::optional<std::uint64_t> resident_bytes, state::TelemetryState* state) {
  if (!resident_bytes) return;
  // Whole MiB, rounded down: one byte short of 1 GiB gives 1023 and stays below the threshold.
  const std::uint64_t mib = *resident_bytes / 1048576;
  const bool above = mib >= 1024;
  if (above && !raised_) {
    if (state) state->capture(TelemetryEvent::make("perf.memoryHigh", Properties{{"peakMB", mib}}));
    // Set even without a state, so a crossing seen then is not reported later, until the size
    // falls and rises again.
    raised_ = true;
  } else {
    raised_ = above;
  }
}

void spawn_memory_monitor(commands::AppHandle app) {
  commands::ensure_runtime(app.states).start_worker([app](runtime::Worker& worker) {
    MemoryMonitor monitor;
    // The sleep comes first, so the first reading is a minute after the start; a false result ends
    // the thread.
    while (worker.sleep_for(std::chrono::seconds(60)))
      monitor.observe(read_resident_bytes(), app.states.find<state::TelemetryState>());
  });
}

}  // namespace lorvix::telemetry
