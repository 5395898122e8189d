#include "app/base/rate_limit.hpp"

#include <algorithm>

namespace lorvix::rate_limit {

Nanos steady_now() {
  return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}

Decision Gcra::check_at(Nanos now) {
  const std::int64_t t = now.count();
  const std::int64_t interval = quota_.interval.count();
  const std::int64_t tolerance = static_cast<std::int64_t>(std::max<std::uint32_t>(quota_.burst, 1) - 1) * interval;
  std::int64_t seen = tat_.load(std::memory_order_acquire);
  for (;;) {
    const std::int64_t tat = seen == kUnset ? t : seen;
    const std::int64_t allowed_from = tat - tolerance;
    if (t < allowed_from) return Decision{false, Nanos(allowed_from - t)};
    const std::int64_t next = std::max(tat, t) + interval;
    if (tat_.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_acquire))
      return Decision{true, Nanos(0)};
  }
}

std::uint64_t retry_after_secs(Nanos wait) {
  const std::int64_t ns = wait.count();
  const std::int64_t secs = ns <= 0 ? 0 : (ns + 999'999'999) / 1'000'000'000;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 1));
}

}  // namespace lorvix::rate_limit
