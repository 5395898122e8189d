// What the maker's cloud API answered, sorted for the clients of its
// notification and contribution endpoints: a transport failure, a success
// with its JSON value (or why the body is not JSON), or an error status with
// its {"code", "message"} body when that is readable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/net/http_agent.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_reply {

// `base` with every trailing "/" removed, then `path` (which starts with "/").
std::string join(std::string_view base, std::string_view path);
// join of cloud_api::api_base() as it is now.
std::string endpoint(std::string_view path);

struct ErrBody {
  std::string code;
  std::string message;
};

struct Transport {
  std::string text;
};
struct Success {
  Result<nlohmann::json> value;  // the body as one JSON value, or the reader's text
};
struct Refused {
  std::uint16_t status = 0;
  std::optional<ErrBody> body;  // none when not a readable error body
};
using Outcome = std::variant<Transport, Success, Refused>;

// Reads the body of an answer (at most 10 MiB) as its status asks.
Outcome sort(Result<http_agent::Response, http_agent::Error> exchange);

// The error codes of one client's command errors and their message key.
struct Family {
  std::string_view message_key;
  std::string_view not_logged_in;
  std::string_view internal;

  AppError error(std::string_view code, std::string detail) const {
    return AppError::command(code, message_key, std::move(detail));
  }
};

// The stored access token, read without an epoch check: signed out while the
// cleared mark is set or when none is stored, internal for a keychain failure.
Result<std::string, AppError> access_token(const Family& family);

// A success value read as the command's answer; the family's internal error
// with `prefix` and the reader's text when it does not fit.
template <class T>
Result<T, AppError> read_answer(const Family& family, const nlohmann::json& value, std::string_view prefix) {
  auto read = json_strict::from_value<T>(value);
  if (!read) return fail(family.error(family.internal, std::string(prefix) + read.error().text()));
  return std::move(*read);
}

}  // namespace lorvix::cloud_reply
