/*
 * Carries SQLite's result code beside the message and turns both into the application's error
 * types. Both conversions ask busy() before anything else, so a held database becomes
 * E-FILE-LOCKED even when the caller supplies its own code.
 */
#include "app/index/error.hpp"

#include <sqlite3.h>

#include <ostream>

namespace lorvix::index {

// Callable on an rvalue only: the message is extended in place and then moved out.
Error Error::context(std::string_view prefix) && {
  message.insert(0, prefix);
  return std::move(*this);
}

bool Error::busy() const { return sqlite_code == SQLITE_BUSY || sqlite_code == SQLITE_LOCKED; }

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }

Error es(const sqlite::Error& error) { return Error{error.message, error.code}; }

AppError to_app_error(Error e) {
  if (e.busy()) return AppError::file_event(error::FileEventKind::Locked, "", "E-FILE-LOCKED", std::move(e.message));
  return AppError::io(std::move(e.message));
}

CodedError coded(Error e, std::string_view code, CodedError::Form form) {
  if (e.busy()) return CodedError::colon("E-FILE-LOCKED", std::move(e.message));
  if (code.empty()) return CodedError::plain(std::move(e.message));
  if (form == CodedError::Form::bracket) return CodedError::bracket(code, std::move(e.message));
  return CodedError::colon(code, std::move(e.message));
}

}  // namespace lorvix::index
