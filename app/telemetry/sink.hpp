// The desktop application's interface-event sink: performance samples go to
// the daily store, every other event to capture. Also the memory monitor,
// which reports once each time the resident size crosses 1 GiB.
#pragma once

#include <cstdint>
#include <optional>

#include "app/commands/registry.hpp"
#include "app/telemetry/state.hpp"

namespace lorvix::telemetry {

// Fills the process-wide sink slot (once) with a sink that finds the
// registered TelemetryState through `app`.
void install_interface_sink(commands::AppHandle app);

// What the sink does with one event, given the state.
void deliver(state::TelemetryState& state, TelemetryEvent event);

// The metric of a sample event "perf.<metric>.record"; none for other names.
std::optional<std::string> sample_metric(std::string_view name);

// The process's resident size in bytes from /proc/self/statm; none when it
// cannot be read.
std::optional<std::uint64_t> read_resident_bytes();

class MemoryMonitor {
 public:
  // One reading (none: the reading failed, nothing changes). Captures
  // "perf.memoryHigh" into `state` (when there is one) when the size has
  // just reached 1024 MiB.
  void observe(std::optional<std::uint64_t> resident_bytes, state::TelemetryState* state);

 private:
  bool raised_ = false;  // an event went out since the size was last below the threshold
};

// Starts the monitor thread: one reading a minute until the process shuts down.
void spawn_memory_monitor(commands::AppHandle app);

}  // namespace lorvix::telemetry
