// The one wall clock of the application: whole Unix seconds and
// milliseconds, never negative.
#pragma once

#include <cstdint>

namespace lorvix::os {

// 0 when the system clock reads earlier than 1970.
std::uint64_t now_secs();
std::uint64_t now_millis();

}  // namespace lorvix::os
