// The long-lived threads of telemetry (the flush loop, the memory monitor).
// They run until the process shuts down; then the managed Workers state
// wakes each one from its wait and joins it, before the state it reads is
// released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands/state.hpp"

namespace lorvix::telemetry {

class Worker {
 public:
  // Starts a thread that runs `body` once.
  explicit Worker(std::function<void(Worker&)> body);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Wakes the thread and joins it.
  void stop();
  bool stopping() const;
  // Waits `d`, or less when stop() comes; false when stopping.
  bool sleep_for(std::chrono::steady_clock::duration d);
  // `wake` is called once by stop(), for a wait the body does elsewhere (at
  // once when stop() has already come).
  void on_stop(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;        // guarded by mutex_
  std::function<void()> wake_;   // guarded by mutex_
  std::thread thread_;           // started last, joined by stop()
};

// Managed state holding the workers; the registry's shutdown joins them.
class Workers {
 public:
  void add(std::unique_ptr<Worker> worker);
  void shutdown();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mutex_
};

// The Workers of `states`, registered there on first use.
Workers& workers_of(commands::StateRegistry& states);

}  // namespace lorvix::telemetry
