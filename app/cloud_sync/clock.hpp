// The clock of sync bookkeeping and of backup names: whole Unix seconds.
#pragma once

#include <cstdint>

namespace lorvix::cloud_sync {

// 0 when the system clock reads earlier than 1970.
std::uint64_t now_secs();

}  // namespace lorvix::cloud_sync
