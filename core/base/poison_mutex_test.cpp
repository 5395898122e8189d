// Tests of the poisoning mutex: a holder that leaves by an exception poisons it,
// a lock taken and released during unwinding does not, and recovery and clearing.
#include "core/base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace lorvix {
namespace {

TEST(PoisonMutex, GuardsTheValueAcrossThreads) {
  PoisonMutex<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ++**counter.lock();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**counter.lock(), 4000);
  EXPECT_FALSE(counter.is_poisoned());
}

TEST(PoisonMutex, ExceptionInsidePoisons) {
  PoisonMutex<std::vector<int>> m;
  try {
    auto g = m.lock().value();
    g->push_back(1);
    throw std::runtime_error("half done");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "poisoned lock: another task failed inside");
  EXPECT_EQ(m.try_lock().error().kind, LockError::Kind::poisoned);
  // The failed lock() released the mutex; recovery sees the value as left.
  EXPECT_EQ(m.lock_or_recover()->size(), 1u);
  EXPECT_TRUE(m.is_poisoned());
  m.clear_poison();
  EXPECT_TRUE(m.lock());
}

struct LocksWhileUnwinding {
  PoisonMutex<>& m;
  ~LocksWhileUnwinding() {
    auto g = m.lock();  // taken and released normally during someone else's unwinding
    EXPECT_TRUE(g);
  }
};

TEST(PoisonMutex, LockTakenDuringUnwindingDoesNotPoison) {
  PoisonMutex<> m;
  try {
    LocksWhileUnwinding probe{m};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, TryLockWouldBlockWhileHeld) {
  PoisonMutex<> m;
  auto held = m.lock().value();
  std::thread other([&] {
    auto r = m.try_lock();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LockError::Kind::would_block);
  });
  other.join();
  held.unlock();
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace lorvix
