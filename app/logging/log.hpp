// The logging facade every area uses: lorvix::log::warn(target, message,
// {{"key", value}, …}). Records below info are dropped; field texts are
// redacted by their names before they reach the process-wide sink.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace lorvix {
namespace error { struct AppError; }

namespace log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The lower-case name used in log lines ("warn", not "warning").
std::string_view level_name(Level level);

// One field value as the caller hands it over; views stay valid for the call.
class FieldValue {
 public:
  struct Bytes { std::span<const std::uint8_t> data; };
  struct Display { std::string text; };  // an error's one-line text
  struct Debug { std::string text; };    // any other value's debugging text
  using Value = std::variant<double, std::int64_t, std::uint64_t, __int128, unsigned __int128, bool,
                             std::string_view, Bytes, Display, Debug>;

  FieldValue(bool v) : value_(v) {}
  template <std::signed_integral T> requires(!std::same_as<T, bool>)
  FieldValue(T v) : value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T> requires(!std::same_as<T, bool>)
  FieldValue(T v) : value_(static_cast<std::uint64_t>(v)) {}
  FieldValue(__int128 v) : value_(v) {}
  FieldValue(unsigned __int128 v) : value_(v) {}
  FieldValue(double v) : value_(v) {}
  FieldValue(float v) : value_(static_cast<double>(v)) {}
  FieldValue(const char* v) : value_(std::string_view(v)) {}
  FieldValue(std::string_view v) : value_(v) {}
  FieldValue(const std::string& v) : value_(std::string_view(v)) {}
  FieldValue(const std::filesystem::path& p) : value_(Debug{p.string()}) {}
  FieldValue(Bytes v) : value_(v) {}
  FieldValue(Display v) : value_(std::move(v)) {}
  FieldValue(Debug v) : value_(std::move(v)) {}
  FieldValue(const error::AppError& e);

  const Value& value() const { return value_; }

 private:
  Value value_;
};

struct Field {
  std::string_view name;
  FieldValue value;
};

// The process-wide level filter: info and above pass, whatever the target.
constexpr bool enabled(Level level) { return level >= Level::Info; }

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void write(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(level)) write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

}  // namespace log
}  // namespace lorvix
