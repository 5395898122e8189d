// The one clock of the application: the wall clock in whole Unix seconds,
// milliseconds, as an instant and as a UTC time stamp, and the monotonic
// clock. A test that must move time holds a testing::ManualClock; nothing
// else reads the system's clocks for "now". File times are compared with
// the file system's own clock instead (file_clock.hpp), which moves with
// the files, not with this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace lorvix::os {

// 0 when the system clock reads earlier than 1970.
std::uint64_t now_secs();
std::uint64_t now_millis();
// The instant itself, earlier than 1970 included.
std::chrono::system_clock::time_point wall_now();
std::chrono::steady_clock::time_point monotonic_now();
// now_secs() as RFC 3339 UTC: "2026-01-31T08:05:09Z".
std::string now_rfc3339();

namespace testing {

// While one lives, every clock above reads from it, starting at the real
// times of its creation and moving only when told. One at a time.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves the wall and the monotonic clock on together.
  void advance(std::chrono::nanoseconds by);
};

}  // namespace testing

}  // namespace lorvix::os
