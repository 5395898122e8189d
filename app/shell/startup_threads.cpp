/*
 * Runs start-up bodies on pthreads with a fixed stack size. The body travels as a heap-allocated
 * function through the void pointer of pthread_create, and run_body deletes it when it ends.
 * Threads to be joined wait in threads_ until shutdown takes them.
 */
#include "app/shell/startup_threads.hpp"

#include <cstring>
#include <memory>

#include "app/panic/panic.hpp"

namespace lorvix::app_setup {

namespace {

void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (const panic::PanicError&) {
    // Already reported by the panic hook; the thread just ends.
  }
  return nullptr;
}

}  // namespace

void StartupThreads::start(std::function<void()> body, Ending ending) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStartupThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_body, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) panic::panic(std::string("failed to spawn thread: ") + std::strerror(rc));
  owned.release();  // the thread owns it now
  if (ending == Ending::detached) {
    pthread_detach(thread);
    return;
  }
  std::lock_guard lock(mutex_);
  threads_.push_back(thread);
}

void StartupThreads::shutdown() {
  std::vector<pthread_t> joining;
  {
    std::lock_guard lock(mutex_);
    // The list is emptied under the lock but joined outside it, so a body that calls start
    // meanwhile cannot deadlock with the join. A second shutdown, such as the destructor's, finds
    // no thread to join twice.
    joining.swap(threads_);
  }
  for (pthread_t t : joining) pthread_join(t, nullptr);
}

StartupThreads& startup_threads(commands::StateRegistry& states) {
  states.emplace<StartupThreads>();
  return *states.find<StartupThreads>();
}

}  // namespace lorvix::app_setup
