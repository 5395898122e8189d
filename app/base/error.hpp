// AppError: the one error type of the command layer and most library code.
// At the command boundary it becomes the JSON object the interface shows
// through its code and message key. Each area converts its own error types
// (a `to_app_error` overload beside the type, found by AppError::from).
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::error {

enum class Severity : std::uint8_t { Error, Warning, Info };

enum class FileEventKind : std::uint8_t {
  ConflictedCopy,
  DiskFull,
  Locked,
  Renamed,
  InvalidUtf8,
  MissingId,
  WriteFailed,
  CorruptLibrary,
};

// The outside service behind an External error (not the AI provider choice).
enum class Provider : std::uint8_t { Ai, Logto, Updater, Resend, Sentry, Ocr, Sync };

std::string_view json_value(Severity s);
std::string_view json_value(FileEventKind k);
std::string_view json_value(Provider p);
void to_json(nlohmann::json& j, Severity s);
void to_json(nlohmann::json& j, FileEventKind k);
void to_json(nlohmann::json& j, Provider p);

struct Lint {
  std::string rule;
  std::string file;
  std::uint32_t line = 0;
  std::string message_key;
  Severity severity = Severity::Error;
  bool operator==(const Lint&) const = default;
};

struct Command {
  std::string code;
  std::string message_key;
  nlohmann::json context;  // null unless a producer fills it
  std::string detail;
  bool operator==(const Command&) const = default;
};

struct BackgroundTask {
  std::string task;
  std::uint32_t attempt = 1;
  std::string code;
  std::string message_key;
  bool retryable = false;
  std::string detail;
  bool operator==(const BackgroundTask&) const = default;
};

struct FileEvent {
  FileEventKind event = FileEventKind::WriteFailed;
  std::string path;
  std::string code;
  Severity severity = Severity::Error;
  std::string detail;
  bool operator==(const FileEvent&) const = default;
};

struct External {
  Provider provider = Provider::Ai;
  std::optional<std::uint16_t> status;
  std::string code;
  std::string message_key;
  bool retryable = false;
  std::string detail;
  bool operator==(const External&) const = default;
};

struct Panic {
  std::string message;
  std::optional<std::string> location;
  std::optional<std::string> backtrace;
  bool operator==(const Panic&) const = default;
};

// The slug of an error code inside message keys: leading "E-" removed
// (repeatedly), lower-cased, "-" turned into "_".
std::string code_slug(std::string_view code);

struct AppError {
  std::variant<Lint, Command, BackgroundTask, FileEvent, External, Panic> value;

  // The usual way to report a command failure; context is null.
  static AppError command(std::string_view code, std::string_view message_key, std::string detail);
  // A file event of severity Error.
  static AppError file_event(FileEventKind event, std::string path, std::string_view code,
                             std::string detail);

  // A failure of an outside service.
  static AppError external(Provider provider, std::string_view code, std::string message_key, bool retryable,
                           std::string detail, std::optional<std::uint16_t> status = std::nullopt);
  // E-CMD-IO with the text as detail: what `from` makes of a plain message.
  static AppError io(std::string detail);
  // The error an older "CODE: detail" message stands for, with the code
  // given as a value: `coded("E-CMD-IO", d)` is `from("E-CMD-IO: " + d)`.
  static AppError coded(std::string_view code, std::string detail);

  // Recovers a structured error from an older "CODE: detail" or
  // "[CODE] detail" message; anything else becomes E-CMD-IO with the text.
  static AppError from(std::string_view text);
  // An area's own error type, converted by the `to_app_error` overload that
  // the area declares beside it.
  template <class E>
    requires requires(E e) { { to_app_error(std::move(e)) } -> std::same_as<AppError>; }
  static AppError from(E e) {
    return to_app_error(std::move(e));
  }

  // The JSON object: "kind" plus every field of the variant (camelCase keys).
  nlohmann::json to_json() const;
  // The one-line text used in logs and backend messages.
  std::string to_string() const;
  // The command error payload: the JSON object, with bytes that are not
  // UTF-8 in its texts replaced by U+FFFD.
  nlohmann::json into() &&;

  // The `code` field of the variants that have one; empty for Lint and Panic.
  std::string_view code() const;
  template <class T> const T* as() const { return std::get_if<T>(&value); }

  bool operator==(const AppError&) const = default;
};

void to_json(nlohmann::json& j, const AppError& e);

// A failure with its code as a value, for areas whose failures are also read
// as text (the command-line tool's messages, log files, an agent's tool
// result): the text is written from the code and the detail in the form the
// area has always written it, and the AppError is the one `from` makes of
// that text; an AppError passed on whole is written as its one-line text and
// comes out unchanged.
struct CodedError : WordedError<CodedError> {
  enum class Form : std::uint8_t {
    bracket,  // "[E_CMD_IO] detail"
    colon,    // "E-PLUGIN-TRAP: detail"
    plain,    // the detail alone; E-CMD-IO at the boundary
    passed,   // an AppError passed on whole, written as its one-line text
  };
  std::string code;  // "E-CMD-IO"; empty in the plain form
  std::string detail;
  Form form = Form::plain;
  std::optional<AppError> app_error;  // the passed form only

  static CodedError bracket(std::string_view code, std::string detail);
  static CodedError colon(std::string_view code, std::string detail);
  static CodedError plain(std::string text);
  // An AppError for a caller whose failures are coded errors: read as its
  // one-line text, and the same AppError at the boundary.
  static CodedError passed(AppError e);
  // A text from outside (a tool's output, a service's words), read as `from`
  // reads it.
  static CodedError of_text(std::string_view text);

  std::string text() const;
  // The same failure with words before its detail (its code and form kept).
  CodedError context(std::string_view prefix) &&;

  bool operator==(const CodedError&) const = default;
};

// The AppError that `from` makes of its text; a passed AppError as it came.
AppError to_app_error(CodedError e);

// The result of an outside source that reports texts (the keychain), its
// text read by CodedError::of_text.
template <class T>
Result<T, CodedError> read_coded(Result<T> r) {
  return map_error(std::move(r), [](const std::string& text) { return CodedError::of_text(text); });
}

// The result of a layer of ours whose failures are words without a code:
// E-CMD-IO with those words at the boundary.
template <class T>
Result<T, CodedError> as_plain(Result<T> r) {
  return map_error(std::move(r), [](std::string text) { return CodedError::plain(std::move(text)); });
}

// An area's typed result for a caller whose failures carry a code and a form:
// the error turned by the `coded` conversion declared beside its type.
template <class T, class E>
  requires requires(E e) { { coded(std::move(e)) } -> std::same_as<CodedError>; }
Result<T, CodedError> as_coded(Result<T, E> r) {
  return map_error(std::move(r), [](E e) { return coded(std::move(e)); });
}

// An area's typed result as the command layer's: the error turned by the
// area's `to_app_error`.
template <class T, class E>
  requires requires(E e) { { to_app_error(std::move(e)) } -> std::same_as<AppError>; }
Result<T, AppError> as_app_error(Result<T, E> r) {
  return map_error(std::move(r), [](E e) { return to_app_error(std::move(e)); });
}

// The result for a caller that still reports texts: the failure written out.
template <class T>
Result<T> coded_text(Result<T, CodedError> r) {
  return map_error(std::move(r), [](const CodedError& e) { return e.text(); });
}

}  // namespace lorvix::error

namespace lorvix {
using error::AppError;
using error::as_app_error;
using error::as_coded;
using error::as_plain;
using error::coded_text;
using error::CodedError;
using error::read_coded;
}  // namespace lorvix
