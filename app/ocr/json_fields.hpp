// Reading fields out of a service's JSON answer without assuming its shape:
// a missing key, a non-object or a value of another type is simply absent.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorvix::ocr::json_fields {

inline const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline const std::string* text_member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace lorvix::ocr::json_fields
