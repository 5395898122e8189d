/*
 * Decides whether a check may pass now and, if not, how long to wait. Gcra::check_at() does the
 * arithmetic on one atomic time; KeyedGcra finds or makes the cell for a key and passes it a time
 * counted from its own origin.
 */
#include "app/base/rate_limit.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace lorvix::rate_limit {

Nanos steady_now() {
  return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}

Decision Gcra::check_at(Nanos now) {
  const std::int64_t t = now.count();
  const std::int64_t interval = quota_.interval.count();
  // A burst of 50 at 20 ms tolerates 980 ms: fifty passes at t move the stored time to t + 1000
  // ms, and the next must wait until t + 20 ms. A burst of 0 counts as 1, as the unsigned
  // subtraction would wrap.
  const std::int64_t tolerance = static_cast<std::int64_t>(std::max<std::uint32_t>(quota_.burst, 1) - 1) * interval;
  std::int64_t seen = tat_.load(std::memory_order_acquire);
  for (;;) {
    const std::int64_t tat = seen == kUnset ? t : seen;
    const std::int64_t allowed_from = tat - tolerance;
    if (t < allowed_from) return Decision{false, Nanos(allowed_from - t)};
    const std::int64_t next = std::max(tat, t) + interval;
    // A failed exchange reloads `seen`, so the check is decided afresh against the other thread's
    // time.
    if (tat_.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire))
      return Decision{true, Nanos(0)};
  }
}

KeyedGcra::KeyedGcra(Quota quota, Clock clock) : quota_(quota), clock_(std::move(clock)), origin_(clock_()) {}

Decision KeyedGcra::check(std::string_view key) {
  const Nanos t = now();
  auto& shard = cells_.shard_for(key);
  {
    std::shared_lock lock(shard.mutex);
    // The cell is used with the lock still held, because sweep() may destroy it under the
    // exclusive one.
    if (auto it = shard.map.find(std::string(key)); it != shard.map.end()) return it->second->check_at(t);
  }
  std::unique_lock lock(shard.mutex);
  auto& cell = shard.map[std::string(key)];
  // Another thread may have added the key between the two locks; its cell is then kept.
  if (!cell) cell = std::make_unique<Gcra>(quota_, clock_);
  return cell->check_at(t);
}

void KeyedGcra::sweep() {
  const Nanos t = now();
  cells_.for_each_shard([&](auto& shard) {
    std::unique_lock lock(shard.mutex);
    std::erase_if(shard.map, [&](const auto& entry) {
      const auto tat = entry.second->tat();
      return !tat || *tat + quota_.interval <= t;
    });
  });
}

std::uint64_t retry_after_secs(Nanos wait) {
  const std::int64_t ns = wait.count();
  const std::int64_t secs = ns <= 0 ? 0 : (ns + 999'999'999) / 1'000'000'000;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 1));
}

}  // namespace lorvix::rate_limit
