// The GCRA limiter on a clock held still: the burst, the refusal with its
// wait, the pace afterwards, and concurrent checks that never let more
// through than the quota allows.
#include "app/base/rate_limit.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace lorvix::rate_limit {
namespace {

using namespace std::chrono_literals;

TEST(Gcra, BurstThenOnePerInterval) {
  Nanos now = 5s;
  Gcra g({20ms, 50}, [&] { return now; });
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(g.check().allowed) << i;
  const Decision refused = g.check();
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.wait, 20ms);
  EXPECT_EQ(retry_after_secs(refused.wait), 1u);
  EXPECT_FALSE(g.check().allowed) << "a refusal changes nothing";
  now += 20ms;
  EXPECT_TRUE(g.check().allowed);
  EXPECT_FALSE(g.check().allowed);
  now += 10s;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(g.check().allowed) << "a full burst again after a pause";
  EXPECT_FALSE(g.check().allowed);
}

TEST(Gcra, RetryAfterRoundsUpToWholeSeconds) {
  EXPECT_EQ(retry_after_secs(0ns), 1u);
  EXPECT_EQ(retry_after_secs(1ns), 1u);
  EXPECT_EQ(retry_after_secs(1s), 1u);
  EXPECT_EQ(retry_after_secs(1001ms), 2u);
}

TEST(Gcra, ConcurrentChecksPassExactlyTheBurst) {
  const Nanos frozen = 1s;
  Gcra g({100ms, 10}, [&] { return frozen; });
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) passed += g.check().allowed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 10);
}

}  // namespace
}  // namespace lorvix::rate_limit
