// Whole Unix seconds from the system clock.
#include "app/cloud_sync/clock.hpp"

#include <chrono>

namespace lorvix::cloud_sync {

std::uint64_t now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace lorvix::cloud_sync
