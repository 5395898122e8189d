// The threads that start-up work runs on, off the main thread: each a new
// unnamed thread with a 2 MiB stack that runs its body once. The warm-ups
// are joined when the managed state shuts down, so that none still builds a
// process-wide cache while the process tears those down; a body that may
// block on an outside service (the keychain) is detached and owns what it uses.
#pragma once

#include <pthread.h>

#include <functional>
#include <mutex>
#include <vector>

#include "app/commands/state.hpp"

namespace lorvix::app_setup {

inline constexpr std::size_t kStartupThreadStack = 2 * 1024 * 1024;

class StartupThreads {
 public:
  enum class Ending { joined_at_shutdown, detached };

  StartupThreads() = default;
  StartupThreads(const StartupThreads&) = delete;
  StartupThreads& operator=(const StartupThreads&) = delete;
  ~StartupThreads() { shutdown(); }

  // Starts `body` on a new thread; a thread that cannot be created ends the
  // process, as start-up cannot go on without its work.
  void start(std::function<void()> body, Ending ending = Ending::joined_at_shutdown);
  // Waits for every joined thread started so far.
  void shutdown();

 private:
  std::mutex mutex_;
  std::vector<pthread_t> threads_;  // guarded by mutex_
};

// The StartupThreads of `states`, registered there on first use.
StartupThreads& startup_threads(commands::StateRegistry& states);

}  // namespace lorvix::app_setup
