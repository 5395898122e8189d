// The render gate: one render per (library, record) at a time, others in
// parallel, the give-up after the wait, clean-up of the map, and a crashing
// job that leaves the gate usable.
#include "app/exam/render_gate.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace lorvix::commands::exam_cmds {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::TempDir;

// The wait is one value for the whole process, so the destructor puts the old one back even when
// an ASSERT leaves the test early.
struct ShortWait {
  explicit ShortWait(std::chrono::milliseconds wait) : saved(render_gate_wait()) { set_render_gate_wait(wait); }
  ~ShortWait() { set_render_gate_wait(saved); }
  std::chrono::milliseconds saved;
};

// Gives an empty text for an error of another kind, so the comparison fails with a message instead
// of dereferencing null.
std::string detail_of(const AppError& e) {
  const auto* c = e.as<error::Command>();
  return c ? c->detail : std::string();
}

// The tests call this from threads that are not pool workers, so the job is handed to `rt` and not
// run in place.
Result<int, AppError> run(runtime::Runtime& rt, const std::string& root, const std::string& id,
                          std::function<Result<int, AppError>()> job) {
  return run_exam_render_blocking<int>(&rt, root, id, std::move(job));
}

TEST(RenderGate, KeysUseTheCanonicalRootWhenThereIsOne) {
  TempDir dir;
  fs::create_directories(dir / "lib");
  const std::string canonical = fs::canonical(dir / "lib").string();
  // The literal is split because a hex escape takes every hex digit that follows: in "\x1fe-1" the
  // "e" would become part of the escape.
  EXPECT_EQ(render_serial_key((dir / "lib" / ".." / "lib").string(), "e-1"), canonical + "\x1f" "e-1");
  EXPECT_EQ(render_serial_key("no/such/library", "e-1"), "no/such/library\x1f" "e-1");
}

TEST(RenderGate, OneRenderPerExamOthersInParallelAndTheMapEmptiesAfterwards) {
  TempDir dir;
  // Four workers for three renders: the third has a free worker, so what keeps it out is the gate
  // and not a full pool.
  runtime::Runtime rt(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside{0}, most{0};
  auto job = [&](int value) {
    // `value` is copied because the parameter ends when `job` returns, while the closure runs
    // later. The counters and the future belong to the test and outlive it.
    return [&, value]() -> Result<int, AppError> {
      const int now = ++inside;
      // Two jobs start together: a plain load-then-store could keep the smaller count.
      for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      released.wait();
      --inside;
      return value;
    };
  };
  const std::string root = dir.path().string();
  auto a = std::async(std::launch::async, [&] { return run(rt, root, "e-1", job(1)); });
  auto other = std::async(std::launch::async, [&] { return run(rt, root, "e-2", job(2)); });
  while (inside.load() < 2) std::this_thread::sleep_for(1ms);  // two exams at once
  auto b = std::async(std::launch::async, [&] { return run(rt, root, "e-1", job(3)); });
  // Long enough for the third render to reach the gate and poll it several times; a gate that let
  // it through would show 3 below.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inside.load(), 2);  // the second render of e-1 waits
  release.set_value();
  EXPECT_EQ(*a.get(), 1);
  EXPECT_EQ(*other.get(), 2);
  EXPECT_EQ(*b.get(), 3);
  // Stays 2 after the release too: the first e-1 job lowers `inside` before its gate opens, so the
  // waiting one cannot raise it to 3.
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(render_gate_count(), 0u);
}

TEST(RenderGate, AWaiterGivesUpAfterTheWaitAndTheHolderIsUnaffected) {
  ShortWait wait(1s);
  TempDir dir;
  runtime::Runtime rt(2);
  std::promise<void> release;
  std::atomic<bool> started{false};
  const std::string root = dir.path().string();
  auto first = std::async(std::launch::async, [&] {
    return run(rt, root, "e-1", [&]() -> Result<int, AppError> {
      started = true;
      // get_future may be called once per promise, which suffices as this job runs once.
      release.get_future().wait();
      return 1;
    });
  });
  while (!started) std::this_thread::sleep_for(1ms);
  bool ran = false;
  const auto t0 = std::chrono::steady_clock::now();
  // Runs on the test's own thread and blocks it until the wait is over, which is why the holder
  // can be released afterwards.
  auto second = run(rt, root, "e-1", [&]() -> Result<int, AppError> {
    ran = true;
    return 2;
  });
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(second);
  EXPECT_FALSE(ran);
  EXPECT_EQ(second.error().code(), "E-BG-RENDER");
  EXPECT_EQ(detail_of(second.error()),
            fmt::format("同一试卷的前一次渲染未在 1s 内完成，已放弃排队（library_root={}）", root));
  release.set_value();
  EXPECT_EQ(*first.get(), 1);
  // The waiter's clean-up left the entry alone while the holder had a handle; the holder's own
  // clean-up then removed it.
  EXPECT_EQ(render_gate_count(), 0u);
}

// The exception unwinds through the gate's release before it becomes an error, so the map is empty
// by the time the caller sees the reply. The short wait then makes a gate left locked fail after
// 50 ms instead of 180 s.
TEST(RenderGate, AJobThatThrowsIsReportedAndReleasesTheGate) {
  TempDir dir;
  runtime::Runtime rt(2);
  const std::string root = dir.path().string();
  auto crashed = run(rt, root, "e-1", []() -> Result<int, AppError> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().code(), "E-BG-RENDER");
  EXPECT_EQ(detail_of(crashed.error()), "渲染任务异常终止：boom");
  EXPECT_EQ(render_gate_count(), 0u);
  ShortWait wait(50ms);  // the next render gets the gate at once
  EXPECT_EQ(*run(rt, root, "e-1", [] { return Result<int, AppError>(7); }), 7);
}

}  // namespace
}  // namespace lorvix::commands::exam_cmds
