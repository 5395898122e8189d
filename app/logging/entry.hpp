// One log record as it is kept in the ring of recent entries and written as
// one compact JSON line of the log files.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json_strict_error.hpp"
#include "core/base/result.hpp"

namespace lorvix::json_strict { class Value; }

namespace lorvix::logging::entry {

struct LogEntry {
  std::string ts;      // UTC, RFC 3339 with milliseconds and "Z"
  std::string level;   // "trace" … "error"
  std::string target;  // module path of the emitting code
  std::string msg;     // the record's "message" field; empty when none
  nlohmann::json fields = nlohmann::json::object();  // keys in byte order

  // The JSON text of the entry without the newline; always exactly one line.
  std::string to_jsonl_line() const;

  // Reads one line back: all five keys are required, other keys are
  // ignored; errors name "struct LogEntry".
  static json_strict::ReadResult<LogEntry> from_jsonl_line(std::string_view line);

  bool operator==(const LogEntry&) const = default;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, LogEntry& out);

// `ts` form of a time point: 2025-03-07T08:15:02.250Z.
std::string format_ts(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC with the offset "+00:00" and as many fraction digits as the
// nanoseconds need (0, 3, 6 or 9): 2025-03-07T08:15:02.250+00:00.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace lorvix::logging::entry
