// The commands that run on the window's thread answer while the long jobs
// hold what they hold: the open index's writer (an inbox listing, a batch
// approval, a pack import, a rebuild, which also sends the readers to wait
// for it), the question-write lock, the import gate and the index
// database's own write lock (a scan writing a batch). A command that waited
// for one of them would leave the window unable to paint or take input
// until the job ended.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/command_table/all.hpp"
#include "app/import_model/gate.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/index/write_lock.hpp"
#include "app/storage/library.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/window_thread_calls.hpp"

namespace lorvix::commands {
namespace {

namespace fs = std::filesystem;

// What the long jobs hold, taken on a thread of its own (as they are) until
// released, or until the budget of a command's answer has run out, so that
// a command stuck behind them ends and the next one is tried.
class LongJob {
 public:
  LongJob(StateRegistry& states, const fs::path& lib) {
    thread_ = std::thread([this, &states, lib] {
      auto& search = *states.find<SearchState>();
      auto writer = search.index.lock_or_recover();
      search.readers.retire();
      auto questions = index::library_write_lock().lock_or_recover();
      auto gate = states.find<import::ImportGate>()->mutex.lock_or_recover();
      auto other = index::Index::open(lib);
      bool batch = other && other->conn().exec("BEGIN IMMEDIATE");
      std::unique_lock lock(mutex_);
      held_ = batch;
      changed_.notify_all();
      changed_.wait_for(lock, test_support::budget::kServerStart, [this] { return released_; });
      outlasted_ = !released_;
      lock.unlock();
      if (batch) (void)other->conn().exec("ROLLBACK");
      search_state::publish(search, writer);
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_ || outlasted_; });
  }
  ~LongJob() { release(); }

  bool holding() const { return held_; }
  // Ends the job; whether it still held everything when told to.
  bool release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return !outlasted_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false, outlasted_ = false;  // guarded by mutex_
  std::thread thread_;
};

class WindowThread : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_);
    fs::create_directories(lib_);
    ASSERT_TRUE(library::create_library(lib_, "大库", "数学", "高中"));
    for (const char* id : {"q-1", "q-2", "q-3"})
      test_support::write_bytes(lib_ / "items" / (std::string(id) + ".q") / "source.lrq",
                                fmt::format("%%LORVIX-META v=0.2\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n"
                                            "%% tags: [needs_review]\n%%END-META\n\n\\begin{{question}}\n求 $x$。\n"
                                            "\\end{{question}}\n",
                                            id));
    manage_all_states(states_);
    test_support::manage_desktop_states(states_, dir_ / "app");
    register_all_commands(all_);
    auto scanned = scan_cmds::build_index(lib_);
    ASSERT_TRUE(scanned) << scanned.error().message;
    auto& search = *states_.find<SearchState>();
    auto guard = search.index.lock_or_recover();
    *guard = std::move(scanned->index);
    search_state::publish(search, guard);
  }

  test_support::TempDir dir_;
  const fs::path lib_ = dir_ / "lib", scratch_ = dir_ / "scratch";
  test_support::DesktopEnv env_{dir_.path()};
  StateRegistry states_;
  AppHandle app_{states_, nullptr};
  Registry all_;
};

TEST_F(WindowThread, EveryCommandOnItAnswersWhileLongJobsHoldTheLibrary) {
  const auto calls = test_support::window_thread_calls(lib_, scratch_, {"q-1", "q-2"});
  for (const auto& row : command_table()) {
    EXPECT_TRUE(row.mode != Mode::Sync || calls.contains(std::string(row.name))) << row.name << " has no call";
  }

  for (const auto& row : command_table()) {
    const std::string name(row.name);
    auto call = calls.find(name);
    if (call == calls.end()) {
      EXPECT_EQ(row.mode, Mode::Async) << name;
      continue;
    }
    if (row.mode != Mode::Sync) {
      ADD_FAILURE() << name << " is asynchronous now; its call goes";
      continue;
    }
    LongJob job(states_, lib_);
    ASSERT_TRUE(job.holding()) << "the index database's write lock was not taken";
    auto reply = all_.invoke(name, Payload{call->second}, app_);
    EXPECT_TRUE(job.release()) << name << " waited for what a long job holds";
    // Its body ran: the call was not turned away for its arguments or a state.
    if (!reply && reply.error().text()) {
      EXPECT_FALSE(reply.error().text()->starts_with("invalid args")) << *reply.error().text();
      EXPECT_FALSE(reply.error().text()->starts_with("state not managed")) << *reply.error().text();
    }
  }
}

}  // namespace
}  // namespace lorvix::commands
