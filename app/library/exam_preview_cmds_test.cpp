// The wait around a preview job: its reply, the timeout and a job that dies,
// with the labels and texts the interface shows.
#include "app/library/exam_preview_cmds.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace lorvix::commands::exam_cmds {
namespace {

using namespace std::chrono_literals;

// Joins code and detail so that one comparison checks both; a success or another kind of error
// gives a text that no test expects.
template <class T>
std::string detail_of(const PreviewReply<T>& r) {
  if (r) return "no failure";
  const AppError& e = r.error();
  const auto* c = e.as<error::Command>();
  return c ? c->code + " " + c->detail : "not a command error";
}

TEST(PreviewWait, RepliesTimesOutAndReportsADeadJob) {
  runtime::Runtime rt(2);
  auto ok = await_preview_blocking_with_timeout(
      kRenderLabel, spawn_preview_blocking(rt, [] { return PreviewReply<int>(1); }), 1s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1);

  // Atomic because a pool thread sets it and the test thread reads it.
  std::atomic<bool> finished{false};
  auto slow = spawn_preview_blocking(rt, [&] {
    // Outlasts the 1 s wait by 300 ms, so the reply is the timeout while the job is still asleep.
    std::this_thread::sleep_for(1300ms);
    finished = true;
    return PreviewReply<void>{};
  });
  auto late = await_preview_blocking_with_timeout(kClearLabel, std::move(slow), 1s);
  EXPECT_EQ(detail_of(late), "E-BG-RENDER Typst 预览清理超时（1s），已放弃本次结果");
  // The check below relies on shutdown waiting for the running job, which also writes to a local
  // of this test.
  rt.shutdown();
  EXPECT_TRUE(finished) << "a job given up on still runs to its end";

  runtime::Runtime other(1);
  // The exception travels through the future and is thrown again by get(), where its text becomes
  // the detail.
  auto dead = await_preview_blocking_with_timeout(
      kRenderLabel, spawn_preview_blocking(other, []() -> PreviewReply<void> { throw std::runtime_error("boom"); }), 1s);
  EXPECT_EQ(detail_of(dead), "E-BG-RENDER Typst 实时预览编译任务失败: boom");
  other.shutdown();
  // After shutdown the spawn gives no future, so this answers at once without using the 1 s wait.
  EXPECT_EQ(detail_of(await_preview_blocking_with_timeout(kRenderLabel, spawn_preview_blocking(other, [] {
                                                            return PreviewReply<void>{};
                                                          }), 1s)),
            "E-BG-RENDER Typst 实时预览编译任务失败: 运行时已停止接收任务");
}

}  // namespace
}  // namespace lorvix::commands::exam_cmds
