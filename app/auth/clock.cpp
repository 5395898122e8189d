#include "app/auth/clock.hpp"

#include <mutex>
#include <optional>

namespace lorvix::auth::clock {

namespace {

struct Manual {
  std::chrono::steady_clock::time_point monotonic;
  std::chrono::system_clock::time_point wall;
};

std::mutex manual_mutex;
std::optional<Manual> manual;  // guarded by manual_mutex; set while a ManualClock lives

}  // namespace

std::chrono::steady_clock::time_point monotonic() {
  std::lock_guard lock(manual_mutex);
  return manual ? manual->monotonic : std::chrono::steady_clock::now();
}

std::int64_t unix_secs() {
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard lock(manual_mutex);
    now = manual ? manual->wall : std::chrono::system_clock::now();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

namespace testing {

ManualClock::ManualClock() {
  std::lock_guard lock(manual_mutex);
  manual = Manual{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

ManualClock::~ManualClock() {
  std::lock_guard lock(manual_mutex);
  manual.reset();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(manual_mutex);
  manual->monotonic += by;
  manual->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
}

}  // namespace testing

}  // namespace lorvix::auth::clock
