// The detection clock: the steady clock unless a test installed a manual one.
#include "app/ai/detect_cache.hpp"

namespace lorvix::ai::detect_cache {

namespace {
// Supplies the time by which detection answers age: now() reads the manual clock while one is
// installed through this pointer, and the steady clock otherwise.
std::atomic<const testing::ManualClock*> g_manual{nullptr};
}

TimePoint now() {
  // The acquire pairs with the release in the constructor, so a thread that sees the pointer also
  // sees the initialised ticks_.
  if (const auto* manual = g_manual.load(std::memory_order_acquire)) return manual->now();
  return std::chrono::steady_clock::now();
}

namespace testing {

ManualClock::ManualClock() : ticks_(std::chrono::steady_clock::now().time_since_epoch().count()) {
  g_manual.store(this, std::memory_order_release);
}

ManualClock::~ManualClock() { g_manual.store(nullptr, std::memory_order_release); }

void ManualClock::advance(std::chrono::steady_clock::duration d) { ticks_ += d.count(); }

void ManualClock::set(TimePoint t) { ticks_ = t.time_since_epoch().count(); }

TimePoint ManualClock::now() const { return TimePoint(std::chrono::steady_clock::duration(ticks_.load())); }

}  // namespace testing

}  // namespace lorvix::ai::detect_cache
