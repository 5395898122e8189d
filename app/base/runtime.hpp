// The execution model: one runtime per process, kept in managed state. It
// owns the blocking pool, on which asynchronous command bodies, scan workers,
// background snapshots and the blocking work of servers run, and it knows the
// servers and the long-lived workers started on their own threads. Shutdown
// stops those first (newest first, each thread joined), then lets the pool
// finish what was queued and joins its threads. Use it instead of starting
// and detaching a thread of one's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

// A thread of its own for a loop that lasts as long as the process and waits
// most of the time (an upload loop, a monitor), so it holds no pool worker.
// Started by Runtime::start_worker, stopped and joined at its shutdown.
class Worker : public Service {
 public:
  // Starts a thread that runs `body` once.
  explicit Worker(std::function<void(Worker&)> body);
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Wakes the thread and joins it.
  void stop() override;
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

  // Hands the memory that the current job frees back to the system once the
  // job has ended (a command's reply sent and dropped with it), instead of
  // leaving it to the allocator: for a job that held hundreds of megabytes of
  // small pieces for a while. Off a worker it is handed back at once.
  static void give_back_memory_after_job();

  // Services are stopped at shutdown, newest first; one that has gone away
  // by then is skipped. One adopted after shutdown began is stopped at once.
  void adopt(std::weak_ptr<Service> service);

  // Starts `body` on a Worker that the runtime owns and stops at shutdown,
  // with the services. False once shutdown has begun: nothing is started.
  bool start_worker(std::function<void(Worker&)> body);

  // True once shutdown has begun: a service started now would not be stopped.
  bool shutting_down() const;

  // Stops the services, finishes the queued jobs and joins the workers.
  // Idempotent; the destructor calls it.
  void shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lorvix::runtime
