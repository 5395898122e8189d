// The strict JSON reader: text is parsed with nlohmann's SAX interface into a
// nlohmann value plus the place of every value in the text, and records are read
// from it with typed helpers whose failures name the fault, the key or value and
// the place in the text.
//
// Message forms (the text reader appends " at line L column C"; readers of an
// already parsed nlohmann value give no position):
//   missing field `k`                 a required key is absent (position: after the object's `}`)
//   duplicate field `k`               a known key comes twice (position: after that key)
//   invalid type: U, expected E       U is one of: null | boolean `true` | integer `-1` |
//                                     floating point `90.0` | string "abc" | sequence | map
//                                     E is: a string | a boolean | u32 | i64 | f64 | ... |
//                                     a sequence | a map | struct Name | what the caller gives
//   invalid value: integer `N`, expected u32    an integer outside the target type
//   invalid length N, expected struct Name with M elements   (positional array form)
//   unknown variant `x`, expected one of `a`, `b`            (read_enum)
// Syntax errors name what the reader met where it stopped: "EOF while parsing a value", "EOF while
// parsing an object", "EOF while parsing a list", "EOF while parsing a string",
// "expected value", "expected ident", "expected `:`", "expected `,` or `}`",
// "expected `,` or `]`", "key must be a string", "trailing comma", "trailing characters",
// "invalid number", "number out of range", "invalid escape", "invalid unicode code point",
// "lone leading surrogate in hex escape", "unexpected end of hex escape",
// "control character (\u0000-\u001F) found while parsing a string", "recursion limit exceeded".
// Lines and columns count from 1; the column counts bytes of the line up to the place the
// reader stopped, so an error at the very start of an empty text is "at line 1 column 0".
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_strict_error.hpp"
#include "core/base/result.hpp"

namespace lorvix::json_strict {

using json = nlohmann::json;

class Document;


// The deepest nesting any reader of outside text takes: 127 containers, one
// inside the other, far beyond any real message yet shallow enough for any
// recursive walk. Deeper text is refused before a value
// is built, so nothing recursive (a copy, a dump, a reader) ever meets it.
inline constexpr std::size_t kMaxNesting = 127;

// Whether no container of `text` lies deeper than `max`; brackets inside
// strings do not count. Linear and without recursion; a text that is not JSON
// may pass (the parse after it refuses it).
bool nesting_within(std::string_view text, std::size_t max = kMaxNesting);

// nlohmann's own reading of `text` (a repeated key keeps its last value), for
// messages whose readers want a plain value, but nothing nested deeper than
// kMaxNesting: a discarded value for that as for any syntax fault.
json parse_bounded(std::string_view text);

// A value being read: a nlohmann value and, when it came from text, its place
// there. A Value of a Document points into it: the Document must stay where it is.
class Value {
 public:
  // A value without position (for values built in memory or parsed elsewhere).
  explicit Value(const json& j) : j_(&j) {}

  const json& get() const { return *j_; }
  bool has_position() const { return doc_ != nullptr; }

  // "invalid type: <what this is>, expected <expected>" with the position.
  Error invalid_type(std::string_view expected) const;
  // "invalid value: <what this is>, expected <expected>" with the position.
  Error invalid_value(std::string_view expected) const;
  // Any message, at the position just after this value.
  Error error(std::string_view message, Error::Kind kind = Error::Kind::custom) const;
  // Any message, at the position of this value's first byte.
  Error error_at_start(std::string_view message, Error::Kind kind = Error::Kind::custom) const;

  // Array items and object members in document order (value readers: array order
  // and the value's key order). An object read from text lists every occurrence
  // of a repeated key.
  std::vector<Value> items() const;
  struct Member;
  std::vector<Member> members() const;

 private:
  friend class Document;
  friend class ObjectReader;
  Value(const json& j, const Document* doc, uint32_t node) : j_(&j), doc_(doc), node_(node) {}

  const json* j_;
  const Document* doc_ = nullptr;
  uint32_t node_ = 0;
};

struct Value::Member {
  const std::string& key;
  Value value;
  // The message at the position just after this member's key.
  Error key_error(std::string_view message, Error::Kind kind = Error::Kind::custom) const;
};

// Parsed text: the nlohmann value (a key given twice keeps its last value, as
// usual) and the place of each value in the text.
class Document {
 public:
  enum class Duplicates { keep, refuse };
  // Refuses syntax errors, trailing text, numbers out of the double range,
  // nesting deeper than 127 levels and a byte order mark; with `refuse` also any
  // key given twice in one object ("duplicate field `k`").
  static ReadResult<Document> parse(std::string_view text, Duplicates duplicates = Duplicates::keep);

  // For read(): the document as far as it parsed, and the fault that ended it.
  // Containers left open end "nowhere", so nothing reported at their end comes
  // before the fault.
  struct Partial;
  static Partial parse_partial(std::string_view text);
  bool empty() const { return nodes_.empty(); }
  // While set, every positioned message records its byte index here, so that
  // read() can tell which of two faults comes first in the text.
  void set_error_sink(uint32_t* sink) const { error_sink_ = sink; }

  Value root() const { return Value(*root_, this, 0); }
  const json& value() const { return *root_; }
  json take() && { return std::move(*root_); }

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

 private:
  friend class Value;
  friend struct Value::Member;
  friend class Parser;
  // One value of the text, in document order.
  struct Node {
    const json* value;       // into the tree, or into `shadowed` for an overwritten member
    const std::string* key;  // member key; null for array items and the root
    uint32_t begin;          // first byte of the value
    uint32_t end;            // one past its last byte
    uint32_t key_end;        // members: one past the closing quote of the key
    uint32_t next;           // index of the first node after this value's subtree
  };

  Document() = default;
  static Partial parse_text(std::string_view text, Duplicates duplicates);
  Position at(uint32_t offset) const;

  std::string text_;
  mutable uint32_t* error_sink_ = nullptr;  // only set by read(), on its own document
  std::unique_ptr<json> root_;
  std::vector<Node> nodes_;
  std::vector<std::unique_ptr<json>> shadowed_;
};

struct Document::Partial {
  Document doc;
  std::optional<Error> fault;
  uint32_t fault_at = 0;             // its byte index
};

// Strict parse into a plain nlohmann value; a key given twice in any object fails.
ReadResult<json> parse(std::string_view text);

// ---- Typed readers ----
// read_value(const Value&, T&) -> ReadResult<> for the built-in types below; a record
// type gets one of its own (found by argument-dependent lookup), usually written
// with ObjectReader.

ReadResult<> read_value(const Value& v, std::string& out);
ReadResult<> read_value(const Value& v, bool& out);
ReadResult<> read_value(const Value& v, double& out);
ReadResult<> read_value(const Value& v, float& out);
ReadResult<> read_value(const Value& v, json& out);  // any value

namespace detail {
ReadResult<> read_integer(const Value& v, bool is_signed, int bits, int64_t& s, uint64_t& u);
// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a` or `b`", "expected `a`").
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& names);
}  // namespace detail

template <std::integral T>
  requires(!std::same_as<T, bool>)
ReadResult<> read_value(const Value& v, T& out) {
  int64_t s = 0;
  uint64_t u = 0;
  TRY(detail::read_integer(v, std::is_signed_v<T>, static_cast<int>(sizeof(T) * 8), s, u));
  out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
  return {};
}

template <class T>
ReadResult<> read_value(const Value& v, std::optional<T>& out);
template <class T>
ReadResult<> read_value(const Value& v, std::vector<T>& out);
template <class T, class C>
ReadResult<> read_value(const Value& v, std::map<std::string, T, C>& out);

template <class T>
ReadResult<> read_value(const Value& v, std::optional<T>& out) {
  if (v.get().is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  TRY(read_value(v, inner));
  out = std::move(inner);
  return {};
}

template <class T>
ReadResult<> read_value(const Value& v, std::vector<T>& out) {
  if (!v.get().is_array()) return fail(v.invalid_type("a sequence"));
  out.clear();
  for (const Value& item : v.items()) {
    T element{};
    TRY(read_value(item, element));
    out.push_back(std::move(element));
  }
  return {};
}

template <class T, class C>
ReadResult<> read_value(const Value& v, std::map<std::string, T, C>& out) {
  if (!v.get().is_object()) return fail(v.invalid_type("a map"));
  out.clear();
  for (const auto& m : v.members()) {  // a repeated key: the last one wins
    T element{};
    TRY(read_value(m.value, element));
    out.insert_or_assign(m.key, std::move(element));
  }
  return {};
}

// A unit enumeration written as one of its names; the names may also come
// from a table the caller keeps (std::span of the same pairs).
template <class E>
ReadResult<> read_enum(const Value& v, E& out, std::span<const std::pair<std::string_view, E>> names) {
  if (!v.get().is_string()) {
    // Read from text, the fault lies where the value starts; a parsed value names its type.
    if (v.has_position()) return fail(v.error_at_start("expected value", Error::Kind::syntax));
    return fail(v.invalid_type("string or map"));
  }
  const auto& s = v.get().get_ref<const std::string&>();
  std::vector<std::string_view> all;
  for (const auto& [name, value] : names) {
    if (name == s) {
      out = value;
      return {};
    }
    all.push_back(name);
  }
  return fail(v.error(detail::unknown_variant(s, all), Error::Kind::unknown_variant));
}

template <class E>
ReadResult<> read_enum(const Value& v, E& out, std::initializer_list<std::pair<std::string_view, E>> names) {
  return read_enum(v, out, std::span<const std::pair<std::string_view, E>>(names.begin(), names.size()));
}

// Reads a record from an object, one declared field at a time:
//
//   ReadResult<> read_value(const json_strict::Value& v, Item& out) {
//     json_strict::ObjectReader r(v, "struct Item");
//     r.required("qid", out.qid);
//     r.optional("spacingAfterMm", out.spacing);  // left as is when absent
//     return r.finish();
//   }
//
// Fields are bound first and read by finish(), member by member in document
// order, so the first fault in the text is the one reported; then the first
// missing required field in binding order. Unknown keys are skipped. An optional
// field of type std::optional<T> also takes null as absent; for other types null
// is read as a value (and so refused by most). The referenced fields must stay
// alive until finish().
class ObjectReader {
 public:
  ObjectReader(const Value& v, std::string_view expecting) : v_(v), expecting_(expecting) {}

  // Also accept a JSON array holding the fields in binding order; missing
  // trailing optional fields keep their values.
  ObjectReader& accept_array() {
    accept_array_ = true;
    return *this;
  }

  template <class T>
  ObjectReader& required(std::string_view key, T& out) {
    return bind(key, true, &out, &thunk<T>);
  }
  template <class T>
  ObjectReader& optional(std::string_view key, T& out) {
    return bind(key, false, &out, &thunk<T>);
  }
  // With a reader of the caller's own.
  template <class T>
  using Reader = std::type_identity_t<ReadResult<> (*)(const Value&, T&)>;
  template <class T>
  ObjectReader& required(std::string_view key, T& out, Reader<T> reader) {
    return bind(key, true, &out, &custom_thunk<T>, reinterpret_cast<void (*)()>(reader));
  }
  template <class T>
  ObjectReader& optional(std::string_view key, T& out, Reader<T> reader) {
    return bind(key, false, &out, &custom_thunk<T>, reinterpret_cast<void (*)()>(reader));
  }

  // Whether finish() saw the key (after finish()).
  bool seen(std::string_view key) const;

  ReadResult<> finish();

 private:
  using Thunk = ReadResult<> (*)(const Value&, void*, void (*)());
  struct Field {
    std::string_view key;
    bool required;
    void* out;
    Thunk read;
    void (*reader)();
    bool seen;
  };
  template <class T>
  static ReadResult<> thunk(const Value& v, void* out, void (*)()) {
    return read_value(v, *static_cast<T*>(out));
  }
  template <class T>
  static ReadResult<> custom_thunk(const Value& v, void* out, void (*reader)()) {
    return reinterpret_cast<ReadResult<> (*)(const Value&, T&)>(reader)(v, *static_cast<T*>(out));
  }
  ObjectReader& bind(std::string_view key, bool required, void* out, Thunk read, void (*reader)() = nullptr) {
    fields_.push_back(Field{key, required, out, read, reader, false});
    return *this;
  }
  ReadResult<> finish_array();

  Value v_;
  std::string_view expecting_;
  bool accept_array_ = false;
  std::vector<Field> fields_;
};

// Reads T from text (strict parse, then read_value on the root). As in a
// streaming reader, whichever fault comes first in the text is reported: a
// wrong type early in the text wins over a syntax error later on.
template <class T>
ReadResult<T> read(std::string_view text) {
  auto partial = Document::parse_partial(text);
  T out{};
  if (!partial.doc.empty()) {
    uint32_t typed_at = UINT32_MAX;
    partial.doc.set_error_sink(&typed_at);
    auto typed = read_value(partial.doc.root(), out);
    partial.doc.set_error_sink(nullptr);
    if (!typed && (!partial.fault || typed_at <= partial.fault_at)) return fail(std::move(typed).error());
  }
  if (partial.fault) return fail(std::move(*partial.fault));
  return out;
}

// Reads T from a value that is already parsed; messages carry no position.
template <class T>
ReadResult<T> from_value(const json& j) {
  T out{};
  TRY(read_value(Value(j), out));
  return out;
}

// A string as the messages quote it: in double quotes, with quotes,
// backslashes and invisible characters escaped.
std::string debug_quote(std::string_view s);
// How the messages name an unexpected value: `null`, "integer `5`", "string \"a\"", ...
std::string describe(const json& j);
// Shortest decimal form that reads back to the same double, always with a point
// or an exponent (90.0, 0.001, 1e300, 1.8446744073709552e19).
std::string float_text(double d);

}  // namespace lorvix::json_strict
