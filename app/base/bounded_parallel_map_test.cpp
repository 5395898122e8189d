// Batches really run side by side on the pool, never more than the limit at
// once, results keep their positions whatever order the work finishes in,
// and a caller that is itself a pool worker is never left waiting.
#include "app/base/bounded_parallel_map.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace lorvix::import::concurrency {
namespace {

TEST(BoundedParallelMap, BatchesOfTheLimitInPositionOrder) {
  runtime::Runtime rt(16);
  for (std::size_t n : {0u, 1u, 16u, 30u}) {
    std::atomic<int> alive{0};
    std::atomic<int> most{0};
    auto out = bounded_parallel_map(&rt, n, 16, [&](std::size_t i) {
      int now = ++alive;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Later positions finish first inside a batch.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * (16 - i % 16)));
      --alive;
      return i * 10;
    });
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], i * 10);
    EXPECT_LE(most.load(), 16);
    if (n >= 16) {
      EXPECT_GT(most.load(), 1);  // not one after another
    }
  }
}

TEST(BoundedParallelMap, ABatchEndsBeforeTheNextBegins) {
  runtime::Runtime rt(8);
  std::atomic<int> finished{0};
  std::vector<int> finished_before(6);
  auto out = bounded_parallel_map(&rt, 6, 4, [&](std::size_t i) {
    finished_before[i] = finished.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++finished;
    return static_cast<int>(i);
  });
  for (std::size_t i = 4; i < 6; ++i) EXPECT_GE(finished_before[i], 4) << i;
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(bounded_parallel_map(&rt, 3, 0, [](std::size_t i) { return i; }).size(), 3u);
  EXPECT_EQ(bounded_parallel_map(nullptr, 3, 2, [](std::size_t i) { return i; }),
            (std::vector<std::size_t>{0, 1, 2}))
      << "without a pool the caller runs them all";
}

// The only worker of the pool maps: it takes every position itself instead
// of waiting for a worker that will never come.
TEST(BoundedParallelMap, ACallerOnTheOnlyWorkerFinishes) {
  runtime::Runtime rt(1);
  auto done = rt.run_blocking([&] { return bounded_parallel_map(&rt, 9, 4, [](std::size_t i) { return i + 1; }); });
  ASSERT_TRUE(done);
  ASSERT_EQ(done->wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done->get(), (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(BoundedParallelMap, AThrowingPositionReachesTheCallerAfterItsBatch) {
  runtime::Runtime rt(4);
  std::atomic<int> ran{0};
  EXPECT_THROW(run_in_batches(&rt, 8, 4,
                              [&](std::size_t i) {
                                ++ran;
                                if (i == 1) throw std::runtime_error("bad position");
                              }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 4) << "the rest of the batch ran, no later batch started";
}

// The first failing position of the first failing batch is the answer, and
// no later batch is started.
TEST(BoundedParallelMap, TheFallibleMapStopsAtTheFirstFailingBatch) {
  runtime::Runtime rt(4);
  std::atomic<int> ran{0};
  auto failed = bounded_parallel_map_fallible(&rt, 12, 4, [&](std::size_t i) -> Result<std::size_t> {
    ++ran;
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 6 ? 10 : 1));  // 6 fails after 7
    if (i == 6 || i == 7 || i == 9) return fail("position " + std::to_string(i));
    return i;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "position 6");
  EXPECT_EQ(ran.load(), 8) << "batch [8, 12) never started";

  auto all = bounded_parallel_map_fallible(&rt, 5, 4, [](std::size_t i) -> Result<std::size_t> { return i * 2; });
  EXPECT_EQ(all, (std::vector<std::size_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(bounded_parallel_map_fallible(&rt, 0, 4, [](std::size_t) -> Result<int> { return fail("never"); }),
            std::vector<int>{});
}

TEST(BoundedParallelMap, TheOwnedMapMovesEachItemIntoItsWork) {
  runtime::Runtime rt(4);
  std::vector<std::unique_ptr<int>> items;
  for (int i = 0; i < 6; ++i) items.push_back(std::make_unique<int>(i));
  auto out = bounded_parallel_map_owned(&rt, std::move(items), 4, [](std::unique_ptr<int> p) {
    *p += 10;
    return p;
  });
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(*out[static_cast<std::size_t>(i)], i + 10);
}

}  // namespace
}  // namespace lorvix::import::concurrency
