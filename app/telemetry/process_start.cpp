/*
 * Holds one process-wide ProcessStart in a set-once slot; process_start returns a copy of it, or
 * nullopt while mark_process_start has not run.
 */
#include "app/telemetry/process_start.hpp"

#include "app/base/os/clock.hpp"
#include "app/base/set_once.hpp"

namespace lorvix::telemetry::state {

namespace {
SetOnce<ProcessStart> g_start;
}  // namespace

void mark_process_start() {
  g_start.set(ProcessStart{std::chrono::steady_clock::now(), static_cast<std::int64_t>(os::now_millis())});
}

std::optional<ProcessStart> process_start() {
  if (const ProcessStart* s = g_start.get()) return *s;
  return std::nullopt;
}

}  // namespace lorvix::telemetry::state
