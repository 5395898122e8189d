/*
 * Runs each long-lived body on its own thread and ends it on request. A body asks stopping(),
 * waits in sleep_for() or registers a wake for a wait of its own; stop() sets the flag under the
 * mutex, wakes either kind of wait and then joins. Workers gathers the threads so that shutdown()
 * can stop them in the order they were added.
 */
#include "app/telemetry/worker.hpp"

namespace lorvix::telemetry {

Worker::Worker(std::function<void(Worker&)> body)
    : thread_([this, body = std::move(body)] { body(*this); }) {}

Worker::~Worker() { stop(); }

void Worker::stop() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taking the callback out under the lock means a second stop() finds none and cannot call it
    // again.
    wake = std::exchange(wake_, nullptr);
  }
  stop_requested_.notify_all();
  if (wake) wake();
  // A body that calls stop() itself skips the join, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Worker::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool Worker::sleep_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mutex_);
  return !stop_requested_.wait_for(lock, d, [&] { return stopping_; });
}

void Worker::on_stop(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      wake_ = std::move(wake);
      return;
    }
  }
  wake();
}

void Workers::add(std::unique_ptr<Worker> worker) {
  std::lock_guard lock(mutex_);
  workers_.push_back(std::move(worker));
}

void Workers::shutdown() {
  // Swapped out so that the joins run without the lock and add() is not blocked meanwhile.
  std::vector<std::unique_ptr<Worker>> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping.swap(workers_);
  }
  for (auto& w : stopping) w->stop();
}

Workers& workers_of(commands::StateRegistry& states) {
  states.emplace<Workers>();
  return *states.find<Workers>();
}

}  // namespace lorvix::telemetry
