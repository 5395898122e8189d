// Test support: the process's one analytics sink, installed on first use,
// keeping every event it receives until a test clears them. A test program
// that uses it must not install a sink of its own.
#pragma once

#include <mutex>
#include <vector>

#include "app/telemetry_events/event_sink.hpp"

namespace lorvix::test_support {

class AnalyticsRecorder {
 public:
  static AnalyticsRecorder& get() {
    static AnalyticsRecorder sink;
    static const bool installed = telemetry::set_interface_sink([](telemetry::TelemetryEvent e) {
      std::lock_guard lock(sink.mutex_);
      sink.events_.push_back(std::move(e));
    });
    (void)installed;
    return sink;
  }

  std::vector<telemetry::TelemetryEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  AnalyticsRecorder() = default;
  mutable std::mutex mutex_;
  std::vector<telemetry::TelemetryEvent> events_;  // guarded by mutex_
};

}  // namespace lorvix::test_support
