// The clock of sync bookkeeping: the application's one wall clock.
#pragma once

#include "app/base/os/clock.hpp"

namespace lorvix::cloud_sync {

// Whole Unix seconds; 0 when the system clock reads earlier than 1970.
using os::now_secs;

}  // namespace lorvix::cloud_sync
