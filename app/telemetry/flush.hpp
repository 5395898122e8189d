// The background side of the analytics: one thread that uploads the oldest
// queued events in batches (once a minute, or promptly when capture asks)
// and turns the performance samples of finished days into daily summaries.
// Every failure is silent and leaves the queue as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/registry.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/telemetry/state.hpp"

namespace lorvix::telemetry {

// The client of every upload: 3 s for the whole request, https only, created
// on first use and kept for the life of the process.
const http_agent::Agent& agent();

// The request body: {"api_key", "batch": [{"event", "properties" + distinct_id}]},
// compact, keys sorted.
std::string batch_body(const TelemetryConfig& config, const std::vector<TelemetryEvent>& events);

}  // namespace lorvix::telemetry

namespace lorvix::telemetry::state {

// One upload attempt. Unforced, it waits for 50 queued events or 300 s since
// the last send; forced, only for 5 s since the last send.
void try_flush(TelemetryState& state, bool force);

struct DailySummary {
  std::string metric;
  std::uint64_t count = 0;
  std::uint64_t p50 = 0;
  std::uint64_t p99 = 0;
};

// Summaries of every day from `remembered_day` up to but not including today
// (UTC), captured as "perf.<metric>.daily"; their rows are deleted. Moves
// `remembered_day` to today.
void roll_up(TelemetryState& state, std::string& remembered_day);

// The calendar day after a "%Y-%m-%d" date; none when the text is not one.
std::optional<std::string> next_day(std::string_view day);

// The loop body, one pass at a time, so that tests can drive it.
class FlushLoop {
 public:
  struct Waits {
    std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
    // The sleeps of the loop; tests advance a clock of their own.
    std::function<void(std::chrono::steady_clock::duration)> sleep;
  };

  // `lookup` finds the registered state, or null.
  FlushLoop(std::function<TelemetryState*()> lookup, Waits waits);

  // Waits for a flush request or the idle time, then one attempt and the roll-up.
  void pass();
  // Ends a wait for a flush request at once (at shutdown).
  void wake();

 private:
  std::function<TelemetryState*()> lookup_;
  Waits waits_;
  std::optional<FlushReceiver> receiver_;
  std::string remembered_day_;
};

// Starts the flush loop on a thread of its own, which runs until the
// process shuts down.
void spawn_flush_loop(commands::AppHandle app);

}  // namespace lorvix::telemetry::state
