// Whole seconds and milliseconds of the system clock.
#include "app/base/os/clock.hpp"

#include <chrono>

namespace lorvix::os {

namespace {

template <class Unit>
std::uint64_t since_epoch() {
  const auto n = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::uint64_t now_secs() { return since_epoch<std::chrono::seconds>(); }
std::uint64_t now_millis() { return since_epoch<std::chrono::milliseconds>(); }

}  // namespace lorvix::os
