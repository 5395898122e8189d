// The fault of the strict JSON reader as a value, apart from the reader so
// that a header can name it without taking the whole reader in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::json_strict {

// Where in the text a fault lies: lines from 1, columns as bytes of the line.
struct Position {
  uint32_t line = 1;
  uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

// A fault of the reader: what kind it is, the words for it and, when the
// value came from text, its place there. Its text is the words followed by
// " at line L column C".
struct Error : WordedError<Error> {
  enum class Kind : uint8_t {
    syntax,           // the text is not JSON (or too deep, too large)
    invalid_type,     // "invalid type: U, expected E"
    invalid_value,    // "invalid value: integer `N`, expected u32"
    invalid_length,   // the positional array form has too few or too many items
    missing_field,    // "missing field `k`"
    duplicate_field,  // "duplicate field `k`"
    unknown_variant,  // "unknown variant `x`, expected ..."
    custom,           // a reader's own words
  };
  Kind kind = Kind::custom;
  std::string message;
  std::optional<Position> position;

  // A reader's own words, without a position.
  static Error custom(std::string message) { return Error{{}, Kind::custom, std::move(message), std::nullopt}; }

  std::string text() const;
  // The same fault with words before its own (kind and position kept).
  Error context(std::string_view prefix) &&;

  bool operator==(const Error&) const = default;
};

template <class T = void>
using ReadResult = Result<T, Error>;

}  // namespace lorvix::json_strict
