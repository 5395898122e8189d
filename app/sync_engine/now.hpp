// "Now" of the sync bookkeeping (synced_at, tombstones, the deletion
// breaker): the application's wall clock in whole Unix seconds, which a test
// may move to reach dates days away.
#pragma once

#include <cstdint>
#include <functional>

namespace lorvix::cloud_sync {

std::int64_t sync_now();

// While it lives, sync_now() reads `clock` instead of the wall clock.
class ScopedSyncClock {
 public:
  explicit ScopedSyncClock(std::function<std::int64_t()> clock);
  ~ScopedSyncClock();
  ScopedSyncClock(const ScopedSyncClock&) = delete;
  ScopedSyncClock& operator=(const ScopedSyncClock&) = delete;
};

}  // namespace lorvix::cloud_sync
