// A rate limiter of the generic cell rate algorithm with one cell: at most
// `burst` checks pass at one instant, afterwards one per `interval`. The
// state is one atomic word updated by compare-and-swap, so checks from any
// thread never wait for each other. The clock is injectable so that tests
// can hold time still.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace lorvix::rate_limit {

using Nanos = std::chrono::nanoseconds;

// Reads a monotonic clock; the default is the steady clock.
using Clock = std::function<Nanos()>;
Nanos steady_now();

struct Quota {
  Nanos interval;      // emission interval: one check per interval in the long run
  std::uint32_t burst;  // checks that pass at one instant; at least 1
};

struct Decision {
  bool allowed = false;
  // When refused: the time until the next check would pass.
  Nanos wait{0};
};

class Gcra {
 public:
  explicit Gcra(Quota quota, Clock clock = steady_now) : quota_(quota), clock_(std::move(clock)) {}
  Gcra(const Gcra&) = delete;
  Gcra& operator=(const Gcra&) = delete;

  Decision check() { return check_at(clock_()); }
  // A pass moves the theoretical arrival time on by one interval; a refusal
  // changes nothing.
  Decision check_at(Nanos now);

  const Quota& quota() const { return quota_; }

 private:
  static constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
  Quota quota_;
  Clock clock_;
  std::atomic<std::int64_t> tat_{kUnset};  // theoretical arrival time in clock nanoseconds
};

// The whole seconds a client is told to wait: max(1, ⌈wait / 1 s⌉).
std::uint64_t retry_after_secs(Nanos wait);

}  // namespace lorvix::rate_limit
