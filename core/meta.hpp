// The metadata block of a question source: its value model and the one
// reader, which never fails and reports problems as findings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/finding.hpp"

namespace lorvix {

// One value of the block. The variant order is Str, Int, Float, Bool, List.
class MetaValue {
 public:
  using List = std::vector<std::string>;
  enum class Kind { Str, Int, Float, Bool, List };

  static MetaValue str(std::string text) { return MetaValue(std::move(text)); }
  static MetaValue integer(std::int64_t value) { return MetaValue(value); }
  static MetaValue floating(double value) { return MetaValue(value); }
  static MetaValue boolean(bool value) { return MetaValue(value); }
  static MetaValue list(List items) { return MetaValue(std::move(items)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const std::string* as_str() const { return std::get_if<std::string>(&value_); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&value_); }
  const double* as_float() const { return std::get_if<double>(&value_); }
  const bool* as_bool() const { return std::get_if<bool>(&value_); }
  const List* as_list() const { return std::get_if<List>(&value_); }

  // The value as one text (a Str trimmed, numbers in plain decimal); none for a List.
  std::optional<std::string> as_scalar_string() const;

  // `Str("甲")`, `Int(-3)`, `Float(2.0)`, `Bool(true)`, `List(["a", "b"])`.
  std::string debug_text() const;

  // Floats compare by value, so NaN never equals itself.
  bool operator==(const MetaValue&) const = default;

 private:
  using Storage = std::variant<std::string, std::int64_t, double, bool, List>;
  explicit MetaValue(Storage v) : value_(std::move(v)) {}
  Storage value_;
};

// The result of reading a block.
struct MetaParse {
  std::vector<Finding> findings;
  std::optional<std::string> version;      // text after "v=" on the opening line
  std::map<std::string, MetaValue> map;    // keys in ascending byte order
  bool opened = false;
  bool closed = false;
};

namespace model {
using ::lorvix::MetaValue;
}  // namespace model

namespace meta {

using ::lorvix::MetaParse;
using ::lorvix::MetaValue;

// Reads the first "%%LORVIX-META" … "%%END-META" block of a text.
MetaParse parse_meta(std::string_view text);

// Types one raw value (the trimmed text after the first ":" of an entry).
MetaValue read_value(std::string_view raw);

}  // namespace meta
}  // namespace lorvix
