// The runtime on a Boost.Asio thread pool.
#include "app/base/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace lorvix::runtime {

namespace {

thread_local bool worker_thread = false;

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
  });
  return true;
}

bool Runtime::on_worker_thread() { return worker_thread; }

void Runtime::adopt(std::weak_ptr<Service> service) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->services, [](const std::weak_ptr<Service>& s) { return s.expired(); });
  state_->services.push_back(std::move(service));
}

void Runtime::shutdown() {
  std::vector<std::weak_ptr<Service>> services;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    services.swap(state_->services);
  }
  for (auto it = services.rbegin(); it != services.rend(); ++it)
    if (auto service = it->lock()) service->stop();
  // Queued jobs still run: a scan that was accepted reports its outcome.
  std::call_once(state_->joined, [this] { state_->pool.join(); });
}

}  // namespace lorvix::runtime
