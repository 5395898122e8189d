// A process-wide value that start-up sets once and everything else only reads:
// the first set wins, later sets are ignored, and reads need no lock.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace lorvix {

template <class T>
class SetOnce {
 public:
  // Stores the value unless one is already there; true when this call stored it.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_ = std::move(value);
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }

  // The value, or nullptr while it has not been set.
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &value_ : nullptr;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  T value_{};  // written once under once_, read only after ready_
};

}  // namespace lorvix
