// Locking managed state: a holder that fails inside poisons the lock for good.
#include "app/storage/sync_util.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace lorvix::sync_util {
namespace {

TEST(LockOrReport, PoisonedLockIsReportedOnEveryLaterCall) {
  PoisonMutex<int> state(1);
  {
    auto guard = lock_or_report(state);
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  std::thread([&] {
    try {
      auto guard = lock_or_report(state);
      **guard = 3;
      throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
  }).join();
  for (int i = 0; i < 2; ++i) {
    auto refused = lock_or_report(state);
    ASSERT_FALSE(refused);
    const auto* cmd = refused.error().as<error::Command>();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->code, "E-CMD-LOCK");
    EXPECT_EQ(cmd->message_key, "errors.cmd.lock");
    EXPECT_EQ(cmd->detail, "题库锁已被污染：poisoned lock: another task failed inside");
    EXPECT_EQ(refused.error().to_string(), "E-CMD-LOCK: 题库锁已被污染：poisoned lock: another task failed inside");
  }
  auto recovered = lock_or_recover(state);
  EXPECT_EQ(*recovered, 3);  // as the failed holder left it
}

}  // namespace
}  // namespace lorvix::sync_util
