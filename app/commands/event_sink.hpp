// How commands send events to the interface: the window shell, the test host
// and lorvix-invoke each provide a sink.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace lorvix::commands {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // May be called from any thread; the payload is consumed. Its members keep
  // the order their producer wrote them in, as command replies do.
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
};

// Drops every event (programs without an interface).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, nlohmann::ordered_json) override {}
};

}  // namespace lorvix::commands
