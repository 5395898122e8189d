// The `log` command, the redaction of the JSON values it is given, and the
// registration of the logging commands.
#include "app/logging_commands/commands.hpp"

#include "app/auth/device_identity.hpp"
#include "app/base/version.hpp"
#include "app/logging/log.hpp"
#include "app/logging/redact.hpp"
#include "app/storage/app_config.hpp"
#include "core/base/ascii.hpp"

namespace lorvix::logging::commands {
using nlohmann::json;
namespace {

constexpr std::string_view kTarget = "lorvix_local_lib::logging::commands";

log::Level level_of(std::string_view name) {
  std::string level = ascii::to_lower(name);
  if (level == "trace") return log::Level::Trace;
  if (level == "debug") return log::Level::Debug;
  if (level == "warn") return log::Level::Warn;
  if (level == "error") return log::Level::Error;
  return log::Level::Info;
}

// The interface's fields: an object's members by their keys, a list's
// objects by theirs (a secret does not go out in the clear for coming in a
// list); plain values as they are.
json redact_fields(const json& fields) {
  if (fields.is_object()) {
    json out = json::object();
    for (const auto& [key, value] : fields.items()) out[key] = redact_value(key, value);
    return out;
  }
  if (fields.is_array()) {
    json out = json::array();
    for (const auto& item : fields) out.push_back(redact_fields(item));
    return out;
  }
  return fields;
}

}  // namespace

json redact_value(std::string_view key, const json& value) {
  if (value.is_string()) return redact::redact_field_value(key, value.get_ref<const std::string&>());
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(redact_value(key, item));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();  // ordered by key bytes
    for (const auto& [member, item] : value.items()) out[member] = redact_value(member, item);
    return out;
  }
  return value;
}

void log(const std::string& level, const std::string& message, const std::optional<json>& fields) {
  std::string fields_json = fields ? redact_fields(*fields).dump(-1, ' ', false, json::error_handler_t::replace) : "";
  log::write(level_of(level), kTarget, message, {{"source", "frontend"}, {"fields_json", fields_json}});
}

void to_json(nlohmann::ordered_json& j, const LogBundleExportReport& r) {
  j = nlohmann::ordered_json{
      {"entry_count", r.entry_count}, {"file_count", r.file_count}, {"bytes", r.bytes}, {"out_path", r.out_path}};
}

void register_logging_commands(lorvix::commands::Registry& registry) {
  using lorvix::commands::Mode;
  registry.add("log", Mode::Sync, {"level", "message", "fields"}, log);
  registry.add("export_logs_bundle", Mode::Sync, {"path", "logging"},
               [](const std::string& path, LoggingHandle& handle) {
                 BundleContext context{
                     std::string(app::version()),
                     []() -> Result<std::string> {
                       return device_identity::stable_device_id(TRY(as_text(app_config::dir())));
                     },
                     utc_now};
                 return export_logs_bundle(path, context, handle);
               });
}

}  // namespace lorvix::logging::commands
