// "Now" of the sync bookkeeping (synced_at, tombstones, the deletion
// breaker): the application's clock in whole Unix seconds, signed as the
// sync database keeps it.
#pragma once

#include <cstdint>

#include "app/base/os/clock.hpp"

namespace lorvix::cloud_sync {

inline std::int64_t sync_now() { return static_cast<std::int64_t>(os::now_secs()); }

}  // namespace lorvix::cloud_sync
