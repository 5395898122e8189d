// One batch at a time: the pool's workers and the caller take positions off
// a shared counter until none is left, and the caller waits for the last.
#include "app/base/bounded_parallel_map.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace lorvix::import::concurrency {

namespace {

class Batch {
 public:
  Batch(std::size_t start, std::size_t end, const std::function<void(std::size_t)>& work)
      : next_(start), end_(end), left_(end - start), work_(work) {}

  // Runs positions until none is left to take. A helper that starts after
  // the batch has ended takes none and never touches the work.
  void drain() {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= end_) return;
      std::exception_ptr thrown;
      try {
        work_(i);
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      if (thrown && !thrown_) thrown_ = thrown;
      if (--left_ == 0) finished_.notify_all();
    }
  }

  void wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return left_ == 0; });
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  std::atomic<std::size_t> next_;
  const std::size_t end_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t left_;              // guarded by mutex_
  std::exception_ptr thrown_;     // guarded by mutex_; the first one
  const std::function<void(std::size_t)>& work_;
};

}  // namespace

void run_in_batches(runtime::Runtime* pool, std::size_t n, std::size_t limit,
                    const std::function<void(std::size_t)>& work) {
  limit = std::max<std::size_t>(limit, 1);
  for (std::size_t start = 0; start < n; start += limit) {
    const std::size_t end = std::min(n, start + limit);
    auto batch = std::make_shared<Batch>(start, end, work);
    for (std::size_t helpers = end - start - 1; pool && helpers > 0; --helpers)
      if (!pool->submit([batch] { batch->drain(); })) break;
    batch->drain();
    batch->wait();
  }
}

}  // namespace lorvix::import::concurrency
