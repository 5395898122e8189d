// The execution model: one runtime per process, kept in managed state. It
// owns the blocking pool, on which asynchronous command bodies, scan workers,
// background snapshots and the blocking work of servers run, and it knows the
// servers started on their own threads. Shutdown stops the servers first
// (newest first, each thread joined), then lets the pool finish what was
// queued and joins its threads. Use it instead of starting and detaching a
// thread of one's own.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace lorvix::runtime {

// Something that runs on a thread of its own until it is stopped: a server.
class Service {
 public:
  virtual ~Service() = default;
  // Ends the service and joins its thread. Safe to call more than once and
  // from any thread but the service's own.
  virtual void stop() = 0;
};

class Runtime {
 public:
  // `threads` workers for blocking work; 0 picks a default from the machine.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues `job` for a worker thread; it never runs on the caller's thread.
  // False once shutdown has begun: the job is dropped. A job reports its own
  // failures; an exception that escapes one is caught and written to stderr.
  bool submit(std::function<void()> job);

  // Runs `fn` on the pool; the future carries its result (or its exception).
  // None once shutdown has begun.
  template <class F>
  std::optional<std::future<std::invoke_result_t<F&>>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    if (!submit([task] { (*task)(); })) return std::nullopt;
    return result;
  }

  // True on a worker thread of any runtime: work started from there must not
  // wait for the pool, which may have no free worker left.
  static bool on_worker_thread();

  // Services are stopped at shutdown, newest first; one that has gone away
  // by then is skipped.
  void adopt(std::weak_ptr<Service> service);

  // Stops the services, finishes the queued jobs and joins the workers.
  // Idempotent; the destructor calls it.
  void shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lorvix::runtime
