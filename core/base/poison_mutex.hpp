// A mutex around a value that remembers when a holder left by an exception:
// the value may then be half-changed, so later lock() calls report the mutex as
// poisoned until someone clears it; lock_or_recover() takes it anyway.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "core/base/result.hpp"

namespace lorvix {

struct LockError {
  enum class Kind { poisoned, would_block };
  Kind kind = Kind::poisoned;
  std::string message() const {
    return kind == Kind::poisoned ? "poisoned lock: another task failed inside"
                                  : "try_lock failed because the operation would block";
  }
};

// T defaults to no data, for a lock that only serialises work.
template <class T = std::monostate>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases early; leaving by an exception still poisons.
    void unlock() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;  // exceptions in flight when the lock was taken
  };

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the mutex; when it is poisoned, releases it again and fails.
  Result<Guard, LockError> lock() {
    mutex_.lock();
    if (is_poisoned()) {
      mutex_.unlock();
      return fail(LockError{LockError::Kind::poisoned});
    }
    return Guard(this);
  }

  // Fails at once when another holder has it, or when it is poisoned.
  Result<Guard, LockError> try_lock() {
    if (!mutex_.try_lock()) return fail(LockError{LockError::Kind::would_block});
    if (is_poisoned()) {
      mutex_.unlock();
      return fail(LockError{LockError::Kind::poisoned});
    }
    return Guard(this);
  }

  // Waits for the mutex and takes it whether poisoned or not; the value is as
  // the failed holder left it.
  Guard lock_or_recover() {
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;  // guarded by mutex_
};

}  // namespace lorvix
