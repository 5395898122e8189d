// Batches really run side by side, never more than the limit at once, and
// results keep their positions whatever order the threads finish in.
#include "app/import/concurrency/bounded_parallel_map.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace lorvix::import::concurrency {
namespace {

TEST(BoundedParallelMap, BatchesOfTheLimitInPositionOrder) {
  for (std::size_t n : {0u, 1u, 16u, 30u}) {
    std::atomic<int> alive{0};
    std::atomic<int> most{0};
    std::mutex mu;
    std::vector<std::size_t> batch_of(n);
    std::vector<std::thread::id> thread_of(n);
    auto out = bounded_parallel_map(n, 16, [&](std::size_t i) {
      int now = ++alive;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Later positions finish first inside a batch.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * (16 - i % 16)));
      {
        std::lock_guard lock(mu);
        thread_of[i] = std::this_thread::get_id();
      }
      --alive;
      return i * 10;
    });
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], i * 10);
    EXPECT_LE(most.load(), 16);
    if (n >= 16) {
      EXPECT_GT(most.load(), 1);  // not one after another
    }
    for (std::size_t i = 1; i < n && i < 16; ++i) EXPECT_NE(thread_of[i], thread_of[0]);
  }
}

TEST(BoundedParallelMap, ABatchEndsBeforeTheNextBegins) {
  std::atomic<int> finished{0};
  std::vector<int> finished_before(6);
  auto out = bounded_parallel_map(6, 4, [&](std::size_t i) {
    finished_before[i] = finished.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++finished;
    return static_cast<int>(i);
  });
  for (std::size_t i = 4; i < 6; ++i) EXPECT_GE(finished_before[i], 4) << i;
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(bounded_parallel_map(3, 0, [](std::size_t i) { return i; }).size(), 3u);
}

}  // namespace
}  // namespace lorvix::import::concurrency
