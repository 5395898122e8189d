// The flush-request channel: any number of senders ask the flush loop for a
// prompt upload; the messages carry nothing, so the channel is a counter.
// The sender lives in the telemetry state for the life of the process, so the
// channel never closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace lorvix::telemetry {

class FlushChannel {
 public:
  void send() {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    ready_.notify_one();
  }

  // Takes one message, waiting up to `timeout`; false when none came.
  bool receive_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return pending_ > 0; })) return false;
    --pending_;
    return true;
  }

  // Takes every waiting message without blocking; how many there were.
  std::size_t drain() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, 0);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::size_t pending_ = 0;  // guarded by mutex_
};

struct FlushSender {
  std::shared_ptr<FlushChannel> channel;
  void send() const { channel->send(); }
};

struct FlushReceiver {
  std::shared_ptr<FlushChannel> channel;
};

}  // namespace lorvix::telemetry
