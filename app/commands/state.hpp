// Managed state: one value per type that lives across commands in one
// process (the open index, running servers, gates, the runtime), handed to
// commands by type.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lorvix::commands {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  // Values with a shutdown() (the runtime, server states) are shut down
  // first, newest first, while every value still exists: work still running
  // on the pool may use any of them.
  ~StateRegistry() {
    std::vector<std::function<void()>> shutdowns;
    {
      std::lock_guard lock(mutex_);
      shutdowns.swap(shutdowns_);
    }
    for (auto it = shutdowns.rbegin(); it != shutdowns.rend(); ++it) (*it)();
  }

  // Registers a value of T unless one is already there (then the new one is
  // released and false returned). Values live as long as the registry.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    T* raw = value.get();
    if (!states_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second) return false;
    if constexpr (requires(T& t) { t.shutdown(); }) shutdowns_.push_back([raw] { raw->shutdown(); });
    return true;
  }
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The registered value of T, or null.
  template <class T>
  T* find() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // The same, shared: for work that may outlive the registry.
  template <class T>
  std::shared_ptr<T> shared() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;  // guarded by mutex_
  std::vector<std::function<void()>> shutdowns_;                      // guarded by mutex_; in registration order
};

}  // namespace lorvix::commands
