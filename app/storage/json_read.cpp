// Strict JSON reading on top of nlohmann's parser callbacks.
#include "app/storage/json_read.hpp"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace lorvix::json_read {
namespace {

using nlohmann::json;

// Turns JSON text into a nlohmann value under stricter rules than the library's own, then reads
// typed fields from one object. `parse` follows the parser's events and throws this private
// exception to stop at a repeated key or too deep a nesting; it catches it itself and returns a
// failure. `Object` then looks up keys in the parsed value, checks types and reports failures that
// name the key. It keeps only a pointer, so the parsed value must outlive it and the array
// pointers it returns.
struct StrictError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string type_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Callers append the field name: a number 1 in a list of strings gives "invalid type: integer `1`,
// expected a string for field `items`".
std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_text(v), expected);
}

}  // namespace

Result<json> parse(std::string_view text) {
  std::vector<std::set<std::string>> keys;  // one set per open object
  std::size_t nesting = 0;
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        // Each object gets its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} is refused.
        // Falling through counts the object as a nesting level too.
        keys.emplace_back();
        [[fallthrough]];
      case json::parse_event_t::array_start:
        // The count is raised before the test, so 127 open levels pass and the 128th stops the
        // parse.
        if (++nesting > kMaxNesting) throw StrictError("recursion limit exceeded");
        break;
      case json::parse_event_t::object_end:
        keys.pop_back();
        [[fallthrough]];
      case json::parse_event_t::array_end:
        --nesting;
        break;
      case json::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second)
          throw StrictError(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
        break;
      default:
        break;
    }
    // Returning true keeps every value; false would make the parser drop it silently.
    return true;
  };
  try {
    // Without further arguments the parser throws on bad syntax and on text after the value, which
    // the second handler turns into a failure.
    return json::parse(text.begin(), text.end(), check);
  } catch (const StrictError& e) {
    return fail(std::string(e.what()));
  } catch (const json::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<Object> Object::of(const json& value, std::string_view expected) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  return Object(&value);
}

const json* Object::find(std::string_view key) const {
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

Result<std::string> Object::required_string(std::string_view key) const {
  auto v = TRY(optional_string(key));
  if (!v) return fail(fmt::format("missing field `{}`", key));
  return *v;
}

Result<std::optional<std::string>> Object::optional_string(std::string_view key) const {
  // An absent key is a success without a value, but a present null is a type error.
  // `nullable_string` handles null first and leaves the rest to this method.
  const json* v = find(key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return fail(fmt::format("{} for field `{}`", invalid_type(*v, "a string"), key));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<std::string>> Object::nullable_string(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  return optional_string(key);
}

Result<std::optional<std::vector<std::string>>> Object::optional_string_list(std::string_view key) const {
  const json* list = TRY(optional_array(key));
  if (!list) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> out;
  // One wrong item fails the whole list. An empty array gives an empty list, which is not the same
  // as none.
  for (const auto& item : *list) {
    if (!item.is_string()) return fail(fmt::format("{} for field `{}`", invalid_type(item, "a string"), key));
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

Result<const json*> Object::required_array(std::string_view key) const {
  const json* v = TRY(optional_array(key));
  if (!v) return fail(fmt::format("missing field `{}`", key));
  return v;
}

Result<const json*> Object::optional_array(std::string_view key) const {
  const json* v = find(key);
  // The null pointer means an absent key; `required_array` turns it into an error.
  if (!v) return static_cast<const json*>(nullptr);
  if (!v->is_array()) return fail(fmt::format("{} for field `{}`", invalid_type(*v, "a sequence"), key));
  return v;
}

}  // namespace lorvix::json_read
