// The failure of the REST API's own work (its settings file, token store and
// call log, the server's start, a request's arguments): what kind it is and
// its words. The command layer reports it as E-CMD-IO with the words; the
// router answers a request's faults with a status of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::http_api {

struct Error : WordedError<Error> {
  enum class Kind : std::uint8_t {
    io,                 // a file, a database, the server's socket
    bad_request,        // a body that is not JSON
    payload_too_large,  // a body beyond the limit
  };
  Kind kind = Kind::io;
  std::string detail;

  static Error io(std::string detail) { return Error{{}, Kind::io, std::move(detail)}; }

  // The detail; a body beyond the limit is "E-CMD-IFACE-PAYLOAD_TOO_LARGE：" + detail.
  std::string text() const;

  bool operator==(const Error&) const = default;
};

template <class T = void>
using ApiResult = Result<T, Error>;

// E-CMD-IO with the text.
AppError to_app_error(Error e);

}  // namespace lorvix::http_api
