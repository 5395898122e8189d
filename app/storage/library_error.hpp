// The failure of an operation on a library's files (marker, folders,
// migration, snapshots, conflict copies): the code the command layer reports
// and the words after it. Most failures have no code of their own and reach
// the interface as E-CMD-IO with their words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::library {

struct Error : WordedError<Error> {
  enum class Code : std::uint8_t {
    io,                       // E-CMD-IO, written as the detail alone
    dir_not_empty,            // E-LIB-DIR-NOT-EMPTY
    migrate_failed,           // E-LIB-MIGRATE-FAILED
    migrate_rollback_failed,  // E-LIB-MIGRATE-ROLLBACK-FAILED: the folders need a person
  };
  Code code = Code::io;
  std::string detail;

  static Error io(std::string detail) { return Error{{}, Code::io, std::move(detail)}; }

  // "E-LIB-…" or "E-CMD-IO".
  std::string_view code_text() const;
  // The detail, after "<code>: " for the codes of their own.
  std::string text() const;
  // The same failure with words before its detail (its code kept).
  Error context(std::string_view prefix) &&;

  bool operator==(const Error&) const = default;
};

template <class T = void>
using LibResult = Result<T, Error>;

// For callers whose failures carry a code and a form: the same text.
CodedError coded(Error e);
// E-CMD-IO with the detail, or the command or file event of the code.
AppError to_app_error(Error e);

}  // namespace lorvix::library
