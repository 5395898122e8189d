// The failure of an index operation: its text, and SQLite's result code when
// the database failed, so that a database another connection holds (busy,
// locked) is told apart from a failed disk or a broken file.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/base/error.hpp"
#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::index {

struct Error {
  std::string message;
  int sqlite_code = 0;  // primary result code; 0 when the database did not fail

  // A failure outside the database (a file, a path, the data).
  static Error text(std::string message) { return Error{std::move(message), 0}; }
  // The same failure with words before its text.
  Error context(std::string_view prefix) &&;
  // Another connection holds the database: waiting may help.
  bool busy() const;
};

// The text, as tests and logs print it.
std::ostream& operator<<(std::ostream& os, const Error& e);

// A caller whose failures are texts takes the error's words with `as_text`
// (core/base/text_error.hpp).

// The database's error with its own message as the text.
Error es(const sqlite::Error& error);

// Busy or locked: the file event "locked" (E-FILE-LOCKED) with the text; any
// other failure E-CMD-IO with the text, as a plain message converts.
AppError to_app_error(Error e);

// The failure as a coded value, for callers whose failures carry a code: busy
// or locked is E-FILE-LOCKED, as above; any other failure has `code` in the
// `form` its caller writes (a colon unless told), or with none is the plain
// text (E-CMD-IO at the command boundary).
CodedError coded(Error e, std::string_view code = {}, CodedError::Form form = CodedError::Form::colon);

}  // namespace lorvix::index

// Formatted as its text, where messages name the failure.
template <>
struct fmt::formatter<lorvix::index::Error> : fmt::formatter<std::string_view> {
  auto format(const lorvix::index::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
