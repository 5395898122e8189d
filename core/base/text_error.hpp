// What the typed errors of the lower layers share: `text()` writes a failure
// in the words that callers, logs and files have always seen. A caller that
// still reports texts takes them with `as_text`; fmt prints such an error as
// its text.
#pragma once

#include <concepts>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/base/result.hpp"

namespace lorvix {

template <class E>
concept TextError = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
};

// The result with its error written out.
template <class T, TextError E>
Result<T> as_text(Result<T, E> r) {
  return map_error(std::move(r), [](const E& e) { return std::string(e.text()); });
}

// The errors that carry their words as `message`.
template <class E>
concept MessageError = !TextError<E> && requires(const E& e) {
  { e.message } -> std::convertible_to<std::string>;
};

template <class T, MessageError E>
Result<T> as_text(Result<T, E> r) {
  return map_error(std::move(r), [](E&& e) { return std::string(std::move(e.message)); });
}

// The base of an error written by its `text()`: a test prints it as that
// text, and may compare it with the text it is written as. Used as
// `struct Error : WordedError<Error> { ... std::string text() const; };`.
template <class E>
struct WordedError {
  friend bool operator==(const E& e, std::string_view text) { return e.text() == text; }
  // `os` is complete wherever an error is printed.
  friend std::ostream& operator<<(std::ostream& os, const E& e) { return os << e.text(); }

  bool operator==(const WordedError&) const = default;
};

// The base of an error made of a kind and its words (its first two members):
// `E::of(kind, words)`, the other members at their defaults.
template <class E>
struct KindAndWords : WordedError<E> {
  template <class Kind>
  static E of(Kind kind, std::string words = {}) {
    return E{{}, kind, std::move(words)};
  }
};

}  // namespace lorvix

template <lorvix::TextError E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(const E& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string(e.text()), ctx);
  }
};
