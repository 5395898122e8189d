// The REST API error's text and its command error.
#include "app/http_api/error.hpp"

namespace lorvix::http_api {

std::string Error::text() const {
  if (kind == Kind::payload_too_large) return "E-CMD-IFACE-PAYLOAD_TOO_LARGE：" + detail;
  return detail;
}

AppError to_app_error(Error e) { return AppError::io(e.text()); }

}  // namespace lorvix::http_api
