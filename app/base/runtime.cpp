// The runtime on a Boost.Asio thread pool.
#include "app/base/runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace lorvix::runtime {

namespace {

thread_local bool worker_thread = false;
thread_local bool give_back_after_job = false;

// Free pages of every arena back to the system; what a job allocated on its
// worker stays with that worker's arena otherwise.
void give_back_memory() { (void)::malloc_trim(0); }

std::size_t default_threads() {
  // Scans, snapshots and renders hold a worker for long; commands must still
  // find a free one.
  return std::max<std::size_t>(8, std::thread::hardware_concurrency());
}

}  // namespace

struct Runtime::State {
  explicit State(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
  std::mutex mutex;
  bool stopping = false;                          // guarded by mutex
  std::vector<std::weak_ptr<Service>> services;  // guarded by mutex; in start order
  std::vector<std::shared_ptr<Worker>> workers;  // guarded by mutex; owned here, also listed in services
  std::once_flag joined;
};

Runtime::Runtime(std::size_t threads) : state_(std::make_unique<State>(threads ? threads : default_threads())) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::submit(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return false;
  boost::asio::post(state_->pool, [job = std::move(job)] {
    worker_thread = true;
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lorvix: a background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "lorvix: a background task failed\n");
    }
    if (std::exchange(give_back_after_job, false)) give_back_memory();
  });
  return true;
}

bool Runtime::on_worker_thread() { return worker_thread; }

void Runtime::give_back_memory_after_job() {
  if (worker_thread) {
    give_back_after_job = true;
  } else {
    give_back_memory();
  }
}

Worker::Worker(std::function<void(Worker&)> body) : thread_([this, body = std::move(body)] { body(*this); }) {}

Worker::~Worker() { stop(); }

void Worker::stop() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake = std::exchange(wake_, nullptr);
  }
  stop_requested_.notify_all();
  if (wake) wake();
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

void Runtime::adopt(std::weak_ptr<Service> service) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      std::erase_if(state_->services, [](const std::weak_ptr<Service>& s) { return s.expired(); });
      state_->services.push_back(std::move(service));
      return;
    }
  }
  // Shutdown has taken its list already (a job still running started this
  // service): stopped here, or nobody would, and what it holds would be
  // finished only after the shutdown returned.
  if (auto s = service.lock()) s->stop();
}

bool Runtime::start_worker(std::function<void(Worker&)> body) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return false;
  auto worker = std::make_shared<Worker>(std::move(body));
  state_->services.push_back(worker);
  state_->workers.push_back(std::move(worker));
  return true;
}

bool Runtime::shutting_down() const {
  std::lock_guard lock(state_->mutex);
  return state_->stopping;
}

void Runtime::shutdown() {
  std::vector<std::weak_ptr<Service>> services;
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    services.swap(state_->services);
    workers.swap(state_->workers);
  }
  for (auto it = services.rbegin(); it != services.rend(); ++it)
    if (auto service = it->lock()) service->stop();
  // Queued jobs still run: a scan that was accepted reports its outcome.
  std::call_once(state_->joined, [this] { state_->pool.join(); });
}

}  // namespace lorvix::runtime
