// A few idle connections of one kind, kept between calls so that a call
// need not open and close its own. A lease hands its connection back when
// it ends. Before an idle connection is lent again the caller's check runs
// on it; one that fails it (its file was replaced, say) is closed together
// with every other idle one, since they all point at the same file.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace lorvix {

template <class T>
class HeldPool {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), item_(std::move(other.item_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ && item_) owner_->give_back(std::move(item_));
    }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }
    // The connection is not handed back (it failed in a way that may last).
    void discard() { item_.reset(); }

   private:
    friend class HeldPool;
    Lease(HeldPool* owner, std::unique_ptr<T> item) : owner_(owner), item_(std::move(item)) {}
    HeldPool* owner_;
    std::unique_ptr<T> item_;
  };

  explicit HeldPool(std::size_t max_idle) : max_idle_(max_idle) {}
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  // An idle connection for which `fits` holds, else a new one from `open`
  // (returning a Result of T); the error of a failed open.
  template <class Open, class Fits>
  auto take(Open&& open, Fits&& fits) -> Result<Lease, typename std::invoke_result_t<Open&>::error_type> {
    if (auto idle = take_idle(fits)) return std::move(*idle);
    // Opening takes a while; others may take and give back meanwhile.
    auto opened = open();
    if (!opened) return fail(std::move(opened).error());
    return Lease(this, std::make_unique<T>(std::move(*opened)));
  }

  // An idle connection for which `fits` holds, or none; never opens one,
  // for a caller that must not wait.
  template <class Fits>
  std::optional<Lease> take_idle(Fits&& fits) {
    std::vector<std::unique_ptr<T>> closing;  // closed after the lock is let go
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    std::unique_ptr<T> item = std::move(idle_.back());
    idle_.pop_back();
    if (fits(*item)) return Lease(this, std::move(item));
    closing.swap(idle_);
    closing.push_back(std::move(item));
    return std::nullopt;
  }

  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  void give_back(std::unique_ptr<T> item) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(item));
  }

  const std::size_t max_idle_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<T>> idle_;  // guarded by mutex_
};

}  // namespace lorvix
