// The monotonic clock of the local-server detection caches and the LM Studio
// token memo, replaceable by a manual clock in tests, and the age rule they share.
#pragma once

#include <atomic>
#include <chrono>

namespace lorvix::ai::detect_cache {

using TimePoint = std::chrono::steady_clock::time_point;

// How long a detection answer or a token check is reused.
inline constexpr std::chrono::seconds kFreshFor{30};

TimePoint now();

// Younger than kFreshFor; a clock that reads earlier than `stored` counts as no time passed.
inline bool fresh(TimePoint stored, TimePoint at) { return at < stored || at - stored < kFreshFor; }

namespace testing {

// While it lives, now() reads this clock, which moves only when told.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void advance(std::chrono::steady_clock::duration d);
  void set(TimePoint t);
  TimePoint now() const;

 private:
  std::atomic<std::chrono::steady_clock::rep> ticks_;  // read from any thread
};

}  // namespace testing

}  // namespace lorvix::ai::detect_cache
