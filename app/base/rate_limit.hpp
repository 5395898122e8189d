// A rate limiter of the generic cell rate algorithm with one cell: at most
// `burst` checks pass at one instant, afterwards one per `interval`. The
// state is one atomic word updated by compare-and-swap, so checks from any
// thread never wait for each other. The clock is injectable so that tests
// can hold time still.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <cstdint>
#include <functional>
#include <limits>

#include "app/base/sharded_map.hpp"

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
  // The theoretical arrival time; none before the first pass.
  std::optional<Nanos> tat() const {
    const std::int64_t t = tat_.load(std::memory_order_acquire);
    return t == kUnset ? std::nullopt : std::optional<Nanos>(Nanos(t));
  }

 private:
  static constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
  Quota quota_;
  Clock clock_;
  std::atomic<std::int64_t> tat_{kUnset};  // theoretical arrival time in clock nanoseconds
};

// One Gcra cell per key (a client address), on a clock that starts at zero
// when the limiter is made. Known keys are checked under their shard's shared
// lock, new ones inserted under its exclusive lock.
class KeyedGcra {
 public:
  explicit KeyedGcra(Quota quota, Clock clock = steady_now);
  Decision check(std::string_view key);
  // Forgets keys whose theoretical arrival time lies an interval or more in
  // the past: they would pass with a full burst anyway.
  void sweep();
  std::size_t keys() const { return cells_.size(); }

 private:
  Nanos now() const { return clock_() - origin_; }
  Quota quota_;
  Clock clock_;
  Nanos origin_;
  ShardedMap<std::unique_ptr<Gcra>> cells_;
};

// The whole seconds a client is told to wait: max(1, ⌈wait / 1 s⌉).
std::uint64_t retry_after_secs(Nanos wait);

}  // namespace lorvix::rate_limit
