// The flush-request channel: any number of senders ask the flush loop for a
// prompt upload; the messages carry nothing, so the channel is a counter.
// It closes only when the process shuts down, to wake the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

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

  // Takes one message, waiting up to `timeout`; false when none came or
  // the channel is closed (the loop treats both like a time-out).
  bool receive_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return pending_ > 0 || closed_; }) || closed_) return false;
    --pending_;
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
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
  bool closed_ = false;      // guarded by mutex_
};

struct FlushSender {
  std::shared_ptr<FlushChannel> channel;
  void send() const { channel->send(); }
};

struct FlushReceiver {
  std::shared_ptr<FlushChannel> channel;
};

}  // namespace lorvix::telemetry
