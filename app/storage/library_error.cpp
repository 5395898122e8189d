// The library error's text and its conversions.
#include "app/storage/library_error.hpp"

namespace lorvix::library {

std::string_view Error::code_text() const {
  switch (code) {
    case Code::io: return "E-CMD-IO";
    case Code::dir_not_empty: return "E-LIB-DIR-NOT-EMPTY";
    case Code::migrate_failed: return "E-LIB-MIGRATE-FAILED";
    case Code::migrate_rollback_failed: return "E-LIB-MIGRATE-ROLLBACK-FAILED";
  }
  return "E-CMD-IO";
}

std::string Error::text() const { return coded(*this).text(); }

Error Error::context(std::string_view prefix) && {
  detail.insert(0, prefix);
  return std::move(*this);
}

CodedError coded(Error e) {
  if (e.code == Error::Code::io) return CodedError::plain(std::move(e.detail));
  return CodedError::colon(e.code_text(), std::move(e.detail));
}

AppError to_app_error(Error e) {
  if (e.code == Error::Code::io) return AppError::io(std::move(e.detail));
  return AppError::coded(e.code_text(), std::move(e.detail));
}

}  // namespace lorvix::library
