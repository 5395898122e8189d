// The background writer: lines in order, a full queue dropping and counting
// without making loggers wait, and the stop that drains what was queued.
#include "app/logging/background.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace lorvix::logging::background {
namespace {

// Records lines; while closed, the first line it gets holds the thread.
class GatedLines final : public sink::LineWriter {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    bool holding = false;
    std::vector<std::string> lines;
  };
  explicit GatedLines(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void write_all(std::string_view line) override {
    std::unique_lock lock(s_->mutex);
    s_->holding = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->open; });
    s_->holding = false;
    s_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<State> s_;
};

TEST(BackgroundWriter, LinesArriveInOrderAndTheStopWritesWhatWasQueued) {
  auto state = std::make_shared<GatedLines::State>();
  auto started = start(std::make_unique<GatedLines>(state));
  for (int i = 0; i < 1000; ++i) started.writer->write_all(std::to_string(i));
  started.guard.reset();  // drains before it returns
  ASSERT_EQ(state->lines.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(state->lines[i], std::to_string(i));
  started.writer->write_all("after the stop");
  EXPECT_EQ(state->lines.size(), 1000u);
}

TEST(BackgroundWriter, AFullQueueDropsTheNewLineAndCountsIt) {
  auto state = std::make_shared<GatedLines::State>();
  state->open = false;
  const std::size_t capacity = 100;
  auto started = start(std::make_unique<GatedLines>(state), capacity);
  started.writer->write_all("held");
  {
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->holding; });  // the thread took "held" and waits in the writer
  }
  for (std::size_t i = 0; i < capacity + 25; ++i) started.writer->write_all("line " + std::to_string(i));
  EXPECT_EQ(started.guard->dropped(), 25u);
  {
    std::lock_guard lock(state->mutex);
    state->open = true;
  }
  state->cv.notify_all();
  std::uint64_t dropped = started.guard->dropped();
  started.guard.reset();
  ASSERT_EQ(state->lines.size(), capacity + 1);
  EXPECT_EQ(state->lines.front(), "held");
  EXPECT_EQ(state->lines.back(), "line 99");  // the oldest lines are kept, the newest dropped
  EXPECT_EQ(state->lines.size() + dropped, capacity + 26);
}

TEST(BackgroundWriter, ReleasingTheGuardDoesNotWaitForAStuckWriter) {
  auto state = std::make_shared<GatedLines::State>();
  state->open = false;
  auto started = start(std::make_unique<GatedLines>(state), 10);
  started.writer->write_all("held");
  {
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->holding; });
  }
  for (int i = 0; i < 20; ++i) started.writer->write_all("x");  // a full queue: no room for the stop
  // Bounded by 100 ms for room and 1 s for the thread; the thread is left behind.
  started.guard.reset();
  {
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->lines.empty());
    state->open = true;
  }
  state->cv.notify_all();
}

TEST(BackgroundWriter, ManyLoggersNothingLostBelowCapacity) {
  auto state = std::make_shared<GatedLines::State>();
  auto started = start(std::make_unique<GatedLines>(state));
  std::vector<std::thread> loggers;
  for (int t = 0; t < 8; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) started.writer->write_all(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& th : loggers) th.join();
  std::uint64_t dropped = started.guard->dropped();
  started.guard.reset();
  EXPECT_EQ(dropped, 0u);
  ASSERT_EQ(state->lines.size(), 16000u);
  // Each logger's lines keep their order.
  std::vector<int> next(8, 0);
  for (const auto& l : state->lines) {
    int t = l[0] - '0';
    ASSERT_EQ(l, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
}

}  // namespace
}  // namespace lorvix::logging::background
