/*
 * Tests the token cache's expiry, epoch check, replacement and clearing through the single
 * process-wide instance.
 */
#include "app/sync_shared/token.hpp"

#include <gtest/gtest.h>

namespace lorvix::cloud_sync::token {
namespace {

class TokenCacheTest : public ::testing::Test {
 protected:
  // All tests share that instance, so it is emptied before and after each one to keep tokens from
  // leaking between them.
  void SetUp() override { clear_cached_token(); }
  void TearDown() override { clear_cached_token(); }
  TokenCache& cache = TokenCache::instance();
};

TEST_F(TokenCacheTest, HandsOutOnlyFreshTokensOfTheSameEpoch) {
  cache.put("t1", 1000, 5);
  struct Case {
    std::uint64_t now, epoch;
    std::optional<std::string> want;
  };
  // Expiry is exclusive: 999 still gets the token and 1000 does not. Epochs 4 and 6 show that a
  // newer epoch misses just as an older one does.
  for (const Case& c : {Case{999, 5, "t1"}, Case{0, 5, "t1"}, Case{1000, 5, std::nullopt},
                        Case{5000, 5, std::nullopt}, Case{10, 6, std::nullopt}, Case{10, 4, std::nullopt}}) {
    EXPECT_EQ(cache.get(c.now, c.epoch), c.want) << "now " << c.now << " epoch " << c.epoch;
  }
  // A miss leaves the entry: it is still there for its own epoch.
  EXPECT_EQ(cache.get(10, 5), "t1");
}

TEST_F(TokenCacheTest, PutReplacesAndClearEmpties) {
  clear_cached_token();  // clearing an empty cache is harmless
  EXPECT_EQ(cache.get(0, 0), std::nullopt);
  cache.put("old", 100, 1);
  cache.put("new", 3540, 2);
  // Time 0 and epoch 1 would have matched "old", so a miss proves that it was replaced.
  EXPECT_EQ(cache.get(0, 1), std::nullopt);
  EXPECT_EQ(cache.get(3539, 2), "new");
  clear_cached_token();
  EXPECT_EQ(cache.get(0, 2), std::nullopt);
}

}  // namespace
}  // namespace lorvix::cloud_sync::token
