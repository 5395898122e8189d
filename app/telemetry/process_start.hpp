// The instant the desktop process started, recorded first thing in desktop
// mode; the start-up metrics are measured from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace lorvix::telemetry::state {

// Records the start once (a monotonic instant and the wall clock); later calls keep the first.
void mark_process_start();

struct ProcessStart {
  std::chrono::steady_clock::time_point steady;
  std::int64_t wall_ms = 0;
};
std::optional<ProcessStart> process_start();

}  // namespace lorvix::telemetry::state
