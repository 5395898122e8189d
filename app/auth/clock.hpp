// The clocks of the account code: monotonic time (the age of a pending
// sign-in, the freshness of the key-set cache) and the wall clock in Unix
// seconds (an identity token's not-before). Tests put a manual clock in.
#pragma once

#include <chrono>
#include <cstdint>

namespace lorvix::auth::clock {

std::chrono::steady_clock::time_point monotonic();
std::int64_t unix_secs();

namespace testing {

// While one lives, both clocks read from it, starting at the real times of
// its creation and moving only when told. One at a time.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves both clocks on.
  void advance(std::chrono::nanoseconds by);
};

}  // namespace testing

}  // namespace lorvix::auth::clock
