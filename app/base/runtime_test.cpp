// The runtime: work runs on its workers and never on the caller's thread,
// results and exceptions come back through futures, and shutdown stops the
// services newest first before the queued work finishes and the workers join.
#include "app/base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lorvix::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, WorkRunsOnAWorkerAndAnswersThroughItsFuture) {
  Runtime rt(2);
  const auto caller = std::this_thread::get_id();
  EXPECT_FALSE(Runtime::on_worker_thread());
  auto where = rt.run_blocking([] { return std::pair(std::this_thread::get_id(), Runtime::on_worker_thread()); });
  ASSERT_TRUE(where);
  auto [thread, on_worker] = where->get();
  EXPECT_NE(thread, caller);
  EXPECT_TRUE(on_worker);

  auto thrown = rt.run_blocking([]() -> int { throw std::runtime_error("broken"); });
  ASSERT_TRUE(thrown);
  EXPECT_THROW(thrown->get(), std::runtime_error);

  // An exception that escapes a plain job does not take its worker down.
  EXPECT_TRUE(rt.submit([] { throw std::runtime_error("escaped"); }));
  EXPECT_EQ(rt.run_blocking([] { return 7; })->get(), 7);
}

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

struct FakeServer final : Service {
  FakeServer(Recorder& r, std::string n) : rec(r), name(std::move(n)) {}
  void stop() override { rec.add("stop " + name); }
  Recorder& rec;
  std::string name;
};

TEST(Runtime, ShutdownStopsServicesNewestFirstThenFinishesQueuedWork) {
  Recorder rec;
  auto first = std::make_shared<FakeServer>(rec, "first");
  auto second = std::make_shared<FakeServer>(rec, "second");
  auto gone = std::make_shared<FakeServer>(rec, "gone");
  std::atomic<bool> release{false};
  {
    Runtime rt(1);
    rt.adopt(first);
    rt.adopt(gone);
    rt.adopt(second);
    gone.reset();
    // One job holds the only worker, a second one waits in the queue.
    ASSERT_TRUE(rt.submit([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      rec.add("job 1");
    }));
    ASSERT_TRUE(rt.submit([&] { rec.add("job 2"); }));
    std::thread releaser([&] {
      std::this_thread::sleep_for(50ms);
      release = true;
    });
    rt.shutdown();
    releaser.join();
    EXPECT_FALSE(rt.submit([&] { rec.add("too late"); }));
    EXPECT_FALSE(rt.run_blocking([] { return 1; }));
  }
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stop second", "stop first", "job 1", "job 2"}));
}

// A job still running at shutdown starts a service: it is stopped before the
// shutdown returns, not left running behind it.
TEST(Runtime, AServiceAdoptedDuringShutdownIsStoppedBeforeItEnds) {
  Recorder rec;
  std::atomic<bool> release{false};
  auto late = std::make_shared<FakeServer>(rec, "late");
  Runtime rt(1);
  ASSERT_TRUE(rt.submit([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    rt.adopt(late);
    rec.add("job");
  }));
  std::thread releaser([&] {
    while (!rt.shutting_down()) std::this_thread::sleep_for(1ms);
    release = true;
  });
  rt.shutdown();
  releaser.join();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"stop late", "job"}));
}

}  // namespace
}  // namespace lorvix::runtime
