// The one entry point through which backend code reports analytics events:
// a name and a JSON object of properties, handed to the process-wide sink
// that the desktop application installs once, dropped while none is (always
// in the command-line tool and the --mcp mode).
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/telemetry_events/event.hpp"

namespace lorvix::telemetry {

using InterfaceSink = std::function<void(TelemetryEvent)>;

// Fills the slot unless it is filled already; true when this call filled it.
bool set_interface_sink(InterfaceSink sink);

// The installed sink, or null. Once set it stays for the life of the process.
const InterfaceSink* interface_sink();

// Any thread. A properties value that is not an object gives an empty map.
void record_interface_event_json(std::string_view name, const nlohmann::json& properties);

}  // namespace lorvix::telemetry
