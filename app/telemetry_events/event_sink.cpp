/*
 * Holds one process-wide sink in a slot that can be set once, and turns a name and a JSON object
 * into an event that the sink receives on the caller's own thread.
 */
#include "app/telemetry_events/event_sink.hpp"

#include "app/base/set_once.hpp"

namespace lorvix::telemetry {
namespace {

SetOnce<InterfaceSink>& slot() {
  // Built on first use, so it is ready even for a caller that runs during static initialisation.
  static SetOnce<InterfaceSink> s;
  return s;
}

}  // namespace

bool set_interface_sink(InterfaceSink sink) { return slot().set(std::move(sink)); }

const InterfaceSink* interface_sink() { return slot().get(); }

void record_interface_event_json(std::string_view name, const nlohmann::json& properties) {
  const InterfaceSink* sink = interface_sink();
  if (!sink) return;
  Properties map;
  if (properties.is_object())
    for (const auto& [key, value] : properties.items()) map.emplace(key, value);
  (*sink)(TelemetryEvent::make(std::string(name), std::move(map)));
}

}  // namespace lorvix::telemetry
