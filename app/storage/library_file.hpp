// The JSON form shared by the files at a library root (.lorvixlib,
// folders.json): read strictly with repeated keys refused, written pretty with
// two-space indentation and exactly one final line feed.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/storage/library_error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::library_file {

template <class T>
json_strict::ReadResult<T> parse(std::string_view text) {
  const auto doc = TRY(json_strict::Document::parse(text, json_strict::Document::Duplicates::refuse));
  T out{};
  TRY(read_value(doc.root(), out));
  return out;
}

// Fails with the writer's text (for example on text that is not UTF-8).
inline library::LibResult<std::string> render(const nlohmann::ordered_json& value) {
  try {
    return value.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(library::Error::io(e.what()));
  }
}

}  // namespace lorvix::library_file
