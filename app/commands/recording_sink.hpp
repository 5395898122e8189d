// Test support: an event sink that keeps every event it is given, from any
// thread, and lets a test wait for a number of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/event_sink.hpp"

namespace lorvix::testing {

class RecordingSink final : public commands::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    nlohmann::ordered_json sent;  // the payload with its members in the order they were sent
  };

  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), nlohmann::json(payload), std::move(payload)});
    }
    changed_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events named `name`, once there are at least `count` of them (or
  // whatever arrived when `timeout` ran out).
  std::vector<Event> wait_for(std::string_view name, std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    auto named = [&] {
      std::vector<Event> out;
      for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
      return out;
    };
    changed_.wait_for(lock, timeout, [&] { return named().size() >= count; });
    return named();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;  // guarded by mutex_
};

}  // namespace lorvix::testing
