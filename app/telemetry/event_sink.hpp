// The one entry point through which backend code reports analytics events:
// a name and a JSON object of properties, handed to the process-wide sink
// when the application installed one, dropped otherwise (as in the CLI).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorvix::telemetry {

using Properties = std::map<std::string, nlohmann::json>;
using InterfaceEventSink = std::function<void(std::string_view name, const Properties& properties)>;

// Installs the sink once at start-up; later calls replace it.
void set_interface_event_sink(InterfaceEventSink sink);

// Any thread; never blocks on the analytics queue and never fails.
void record_interface_event_json(std::string_view name, const nlohmann::json& properties);

}  // namespace lorvix::telemetry
