// The analytics event: a dotted name, the pseudonymous identifier (empty
// until capture fills it in) and a small map of properties.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::telemetry {

// Ordered by key in byte order, as it is written.
using Properties = std::map<std::string, nlohmann::json>;

struct TelemetryEvent {
  std::string event;
  std::string distinct_id;
  Properties properties;

  // An event with an empty identifier, which capture fills in.
  static TelemetryEvent make(std::string name, Properties properties = {});
};

// A property value that is a JSON integer of at least 0 (not a fraction, not
// a text); none otherwise.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value);

// {"event", "distinct_id", "properties"} in this order.
nlohmann::ordered_json to_json_value(const TelemetryEvent& event);
// The compact JSON text of to_json_value; none when a text in it is not UTF-8.
std::optional<std::string> to_json_text(const TelemetryEvent& event);

// `event` and `distinct_id` are required, `properties` defaults to empty,
// other keys are skipped and a key given twice fails; the array form
// [event, distinct_id, properties?] is read as well.
json_strict::ReadResult<> read_value(const json_strict::Value& v, TelemetryEvent& out);

}  // namespace lorvix::telemetry
