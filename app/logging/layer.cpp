// Field conversion of the log layer and the facade's path to the sink.
#include "app/logging/layer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "app/logging/redact.hpp"
#include "app/logging/sink.hpp"
#include "app/base/error.hpp"

namespace lorvix::log {

// Turns a record from the logging facade into a LogEntry and hands it to the current sink. The
// level and the sink are checked first, so a record nobody takes costs no conversion. make_entry
// then feeds the message and each field through one FieldCollector, which keeps plain numbers and
// booleans as JSON values and turns the rest into text. Field text passes through redaction on its
// way in, while text named "message" becomes the entry's message. A level outside the enum is
// named "info".
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

FieldValue::FieldValue(const error::AppError& e) : value_(Display{e.to_string()}) {}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!enabled(level)) return;
  auto sink = logging::sink::current();
  if (!sink) return;
  sink->write_entry(logging::layer::make_entry(level, target, message, fields));
}

}  // namespace lorvix::log

namespace lorvix::logging::layer {
namespace {

// Digits come out lowest first and go in at the front: 120 grows as "0", "20", "120". Zero needs
// its own return, as the loop would leave an empty string.
std::string int128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// The bytes 0x0a and 0xff become "[0a ff]"; no bytes give "[]".
std::string bytes_text(std::span<const std::uint8_t> data) {
  std::string out = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", data[i]);
  }
  return out + "]";
}

}  // namespace

void FieldCollector::insert_string(std::string_view name, std::string_view text) {
  if (name == "message") {
    message = std::string(text);
    return;
  }
  // A repeated name overwrites the earlier value.
  fields[std::string(name)] = redact::redact_field_value(name, text);
}

void FieldCollector::record(std::string_view name, const log::FieldValue& value) {
  std::string key(name);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          // JSON has no number for NaN or infinity, and the library would write null, so these are
          // stored as text.
          if (std::isnan(v)) fields[key] = "NaN";
          else if (std::isinf(v)) fields[key] = v > 0 ? "inf" : "-inf";
          else fields[key] = v;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                             std::is_same_v<T, bool>) {
          fields[key] = v;
        } else if constexpr (std::is_same_v<T, __int128>) {
          // Negating in unsigned arithmetic also works for the lowest value, -2^127, whose
          // positive counterpart does not fit in __int128.
          unsigned __int128 mag = v < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                        : static_cast<unsigned __int128>(v);
          fields[key] = (v < 0 ? "-" : "") + int128_text(mag);
        } else if constexpr (std::is_same_v<T, unsigned __int128>) {
          fields[key] = int128_text(v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          insert_string(name, v);
        } else if constexpr (std::is_same_v<T, log::FieldValue::Bytes>) {
          // Bytes are rendered first, then take the same path as text, so redaction sees the hex
          // form.
          insert_string(name, bytes_text(v.data));
        } else {
          insert_string(name, v.text);
        }
      },
      value.value());
}

entry::LogEntry make_entry(log::Level level, std::string_view target, std::string_view message,
                           std::span<const log::Field> fields, std::chrono::system_clock::time_point now) {
  FieldCollector c;
  // The message goes in first, so a later text field named "message" replaces it; a number of that
  // name lands in fields instead.
  c.insert_string("message", message);
  for (const auto& f : fields) c.record(f.name, f.value);
  return entry::LogEntry{entry::format_ts(now), std::string(log::level_name(level)), std::string(target),
                         std::move(c.message), std::move(c.fields)};
}

}  // namespace lorvix::logging::layer
