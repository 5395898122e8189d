// Strict reading of the library's own JSON files: duplicate keys, a nesting
// limit of 127, trailing text and wrong types (null included) are refused,
// with messages that name the field.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"

namespace lorvix::json_read {

inline constexpr std::size_t kMaxNesting = 127;

Result<nlohmann::json> parse(std::string_view text);

// Typed access to the fields of one JSON object.
class Object {
 public:
  static Result<Object> of(const nlohmann::json& value, std::string_view expected);

  Result<std::string> required_string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // Absent and null both read as none.
  Result<std::optional<std::string>> nullable_string(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> optional_string_list(std::string_view key) const;
  Result<const nlohmann::json*> required_array(std::string_view key) const;
  Result<const nlohmann::json*> optional_array(std::string_view key) const;

 private:
  explicit Object(const nlohmann::json* value) : value_(value) {}
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json* value_;
};

}  // namespace lorvix::json_read
