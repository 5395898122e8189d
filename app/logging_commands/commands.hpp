// The interface's logging commands: `log`, through which the web interface
// writes its own records, and `export_logs_bundle`, the support bundle of
// recent records (ring and day files), a manifest and a template for the
// steps that reproduce a problem.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/registry.hpp"
#include "app/logging/entry.hpp"
#include "app/logging/logging.hpp"
#include "core/base/result.hpp"

namespace lorvix::logging::commands {

// A redacted copy: texts by `key`, arrays element by element under the same
// key, objects member by member under their own keys; other values unchanged.
nlohmann::json redact_value(std::string_view key, const nlohmann::json& value);

// Emits the interface's record; debug and trace are dropped by the filter.
void log(const std::string& level, const std::string& message, const std::optional<nlohmann::json>& fields);

struct LogBundleExportReport {
  std::uint64_t entry_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t bytes = 0;
  std::string out_path;
};
void to_json(nlohmann::ordered_json& j, const LogBundleExportReport& r);

// What the export takes from the application besides the logging handle.
struct BundleContext {
  std::string app_version;
  // The first 8 characters go into the manifest; "unknown" on an error.
  std::function<Result<std::string>()> device_id;
  std::function<std::chrono::system_clock::time_point()> clock;
};

// The ring's records, then those of the day files of the last 7 days (and of
// later days): the first of equal (ts, msg) kept, stably sorted by ts.
std::vector<entry::LogEntry> collect_log_entries_from(const LoggingHandle& handle,
                                                      std::chrono::system_clock::time_point now);

// Writes the bundle to `path` through a temporary sibling renamed onto it;
// errors begin with "E-CMD-EXPORTLOGS".
Result<LogBundleExportReport> export_logs_bundle(const std::string& path, const BundleContext& context,
                                                 const LoggingHandle& handle);

void register_logging_commands(lorvix::commands::Registry& registry);

}  // namespace lorvix::logging::commands
