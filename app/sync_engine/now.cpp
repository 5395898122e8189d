/*
 * Gives the current time in whole seconds, from a replaceable function while a ScopedSyncClock
 * lives and from now_secs() otherwise. One mutex guards the function's slot and stays held while
 * the function runs, so that function must not call sync_now().
 */
#include "app/sync_engine/now.hpp"

#include <mutex>

#include "app/cloud_sync/clock.hpp"

namespace lorvix::cloud_sync {

namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::int64_t()>& override_clock() {  // guarded by clock_mutex()
  static std::function<std::int64_t()> clock;
  return clock;
}

}  // namespace

std::int64_t sync_now() {
  {
    std::lock_guard lock(clock_mutex());
    if (override_clock()) return override_clock()();
  }
  return static_cast<std::int64_t>(now_secs());
}

ScopedSyncClock::ScopedSyncClock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(clock_mutex());
  override_clock() = std::move(clock);
}

ScopedSyncClock::~ScopedSyncClock() {
  std::lock_guard lock(clock_mutex());
  override_clock() = nullptr;
}

}  // namespace lorvix::cloud_sync
