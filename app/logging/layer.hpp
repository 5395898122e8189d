// Turns one record of the logging facade into a LogEntry: fields converted by
// kind, texts redacted by field name, the "message" field taken as `msg`.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/logging/entry.hpp"
#include "app/logging/log.hpp"

namespace lorvix::logging::layer {

struct FieldCollector {
  std::string message;
  nlohmann::json fields = nlohmann::json::object();

  void record(std::string_view name, const log::FieldValue& value);
  // "message" becomes `message` unredacted; other names are redacted into `fields`.
  void insert_string(std::string_view name, std::string_view text);
};

// The message is the record's first field, so a later text field "message"
// replaces it.
entry::LogEntry make_entry(log::Level level, std::string_view target, std::string_view message,
                           std::span<const log::Field> fields,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace lorvix::logging::layer
