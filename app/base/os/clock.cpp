// The system clocks, or the manual clock a test installed.
#include "app/base/os/clock.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include "core/time.hpp"

namespace lorvix::os {

namespace {

// Gives the wall and the monotonic time, from the system clocks or, while a manual time is
// installed, from one stored pair. The whole-unit readings and the time stamp derive from
// wall_now(), so a manual time moves them as well. Readers test the atomic flag first and take the
// mutex only when it is set; writers change pair and flag together under that mutex.
struct Manual {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
};

std::atomic<bool> manual_on{false};  // set while a ManualClock lives; the real clocks are read without the lock
std::mutex manual_mutex;
std::optional<Manual> manual;  // guarded by manual_mutex

template <class Unit>
std::uint64_t since_epoch() {
  // A negative count would wrap to a huge unsigned number, hence the clamp to 0.
  const auto n = std::chrono::duration_cast<Unit>(wall_now().time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::chrono::system_clock::time_point wall_now() {
  if (manual_on.load(std::memory_order_acquire)) {
    std::lock_guard lock(manual_mutex);
    // Tested again under the lock: the pair may have been reset since the flag was read, and then
    // the real clock answers.
    if (manual) return manual->wall;
  }
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point monotonic_now() {
  if (manual_on.load(std::memory_order_acquire)) {
    std::lock_guard lock(manual_mutex);
    if (manual) return manual->monotonic;
  }
  return std::chrono::steady_clock::now();
}

std::uint64_t now_secs() { return since_epoch<std::chrono::seconds>(); }
std::uint64_t now_millis() { return since_epoch<std::chrono::milliseconds>(); }
std::string now_rfc3339() { return time::format_rfc3339_utc(now_secs()); }

namespace testing {

ManualClock::ManualClock() {
  std::lock_guard lock(manual_mutex);
  manual = Manual{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  manual_on.store(true, std::memory_order_release);
}

ManualClock::~ManualClock() {
  std::lock_guard lock(manual_mutex);
  manual.reset();
  manual_on.store(false, std::memory_order_release);
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(manual_mutex);
  // The system clock's tick may be coarser than a nanosecond, so the step is cast explicitly.
  manual->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  manual->monotonic += by;
}

}  // namespace testing

}  // namespace lorvix::os
