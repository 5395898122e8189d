// The log line format: keys ts, level, target, msg, fields in this order.
#include "app/logging/entry.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/base/json_strict.hpp"

namespace lorvix::logging::entry {

namespace {

// Turns a log record into one line of JSON and back, and renders the time stamps. Writing joins
// the pieces by hand in a fixed key order, with each text quoted and escaped by the JSON library,
// and falls back to a small error record if that throws. Reading goes through the strict reader
// and replaces the fields only after it reports success. The two time formatters stand apart: both
// round down to whole seconds, then add the fraction.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

void append_string(std::string& out, std::string_view text) {
  out += nlohmann::json(text).dump(-1, ' ', false, kReplace);
}

}  // namespace

std::string LogEntry::to_jsonl_line() const {
  // Texts should be UTF-8; stray bytes become U+FFFD rather than losing the
  // record. Written piece by piece: the line is built for every record.
  try {
    std::string line = "{\"ts\":";
    append_string(line, ts);
    line += ",\"level\":";
    append_string(line, level);
    line += ",\"target\":";
    append_string(line, target);
    line += ",\"msg\":";
    append_string(line, msg);
    line += ",\"fields\":";
    // Anything but an object is written as {}, because read_value reads this key into a map.
    line += fields.is_object() ? fields.dump(-1, ' ', false, kReplace) : "{}";
    line += '}';
    return line;
  } catch (const std::exception& e) {
    // Of the failed entry only ts is kept. ordered_json keeps insertion order, so here "fields"
    // comes first and "ts" last.
    nlohmann::ordered_json line;
    line["fields"] = nlohmann::json::object();
    line["level"] = "error";
    line["msg"] = std::string("日志条目序列化失败：") + e.what();
    line["target"] = "logging::entry";
    line["ts"] = ts;
    return line.dump(-1, ' ', false, kReplace);
  }
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, LogEntry& out) {
  std::map<std::string, nlohmann::json> fields;
  json_strict::ObjectReader r(v, "struct LogEntry");
  r.required("ts", out.ts).required("level", out.level).required("target", out.target).required("msg", out.msg);
  r.required("fields", fields);
  TRY(r.finish());
  out.fields = nlohmann::json::object();
  for (auto& [k, value] : fields) out.fields[k] = std::move(value);
  return {};
}

json_strict::ReadResult<LogEntry> LogEntry::from_jsonl_line(std::string_view line) {
  return json_strict::read<LogEntry>(line);
}

std::string format_ts(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = time_point_cast<milliseconds>(t);
  // The cast rounds toward zero, which is upward before 1970: 0.25 ms before the epoch becomes 0,
  // is stepped back to -1 ms and prints as 23:59:59.999.
  if (ms > t) ms -= milliseconds(1);  // drop finer digits, also before 1970
  auto secs = floor<seconds>(ms);
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  // Since secs is rounded down, ns stays within 0 to 999,999,999 even before 1970.
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string fraction;
  // The shortest exact form is tried first: 250,000,000 ns gives .250, 250,000 ns gives .000250
  // and 1 ns gives .000000001.
  if (ns % 1'000'000 == 0 && ns != 0) fraction = fmt::format(".{:03}", ns / 1'000'000);
  else if (ns % 1'000 == 0 && ns != 0) fraction = fmt::format(".{:06}", ns / 1'000);
  else if (ns != 0) fraction = fmt::format(".{:09}", ns);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

}  // namespace lorvix::logging::entry
