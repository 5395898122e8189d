/*
 * Builds analytics events and carries them to and from JSON. Writing goes through to_json_value,
 * which fixes the key order, and to_json_text turns its result into text; read_value is the strict
 * way back.
 */
#include "app/telemetry_events/event.hpp"

namespace lorvix::telemetry {

TelemetryEvent TelemetryEvent::make(std::string name, Properties properties) {
  return TelemetryEvent{.event = std::move(name), .distinct_id = {}, .properties = std::move(properties)};
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A value built in code from a signed int is stored as signed even when it is not negative: int
  // 5 passes here, -1 does not, and 5.0 fails both tests.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

nlohmann::ordered_json to_json_value(const TelemetryEvent& event) {
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  for (const auto& [key, value] : event.properties) props[key] = value;
  return nlohmann::ordered_json{{"event", event.event}, {"distinct_id", event.distinct_id}, {"properties", props}};
}

std::optional<std::string> to_json_text(const TelemetryEvent& event) {
  try {
    // dump() throws on a string that is not valid UTF-8.
    return to_json_value(event).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, TelemetryEvent& out) {
  json_strict::ObjectReader r(v, "struct TelemetryEvent");
  r.accept_array();
  r.required("event", out.event);
  r.required("distinct_id", out.distinct_id);
  r.optional("properties", out.properties);
  return r.finish();
}

}  // namespace lorvix::telemetry
