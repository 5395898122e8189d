// The process-wide interface-event sink.
#include "app/telemetry/event_sink.hpp"

#include <memory>
#include <mutex>

namespace lorvix::telemetry {
namespace {
std::mutex g_mutex;                               // guards g_sink
std::shared_ptr<const InterfaceEventSink> g_sink;  // null until installed
}  // namespace

void set_interface_event_sink(InterfaceEventSink sink) {
  // An empty function becomes null, so passing one uninstalls the sink.
  auto shared = sink ? std::make_shared<const InterfaceEventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_mutex);
  g_sink = std::move(shared);
}

void record_interface_event_json(std::string_view name, const nlohmann::json& properties) {
  std::shared_ptr<const InterfaceEventSink> sink;
  {
    // Only the pointer is copied under the lock: the copy keeps a sink alive while it runs, even
    // if it is replaced, and a sink may itself record events without deadlock.
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (!sink) return;
  Properties map;
  // Anything but an object leaves map empty; the event still goes out by name.
  if (properties.is_object())
    for (const auto& [key, value] : properties.items()) map.emplace(key, value);
  (*sink)(name, map);
}

}  // namespace lorvix::telemetry
