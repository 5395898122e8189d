// Texts of I/O errors.
#include "app/base/os/io_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace lorvix::os {

// The generic category gives errno numbers the meaning of std::errc, so is_already_exists() can
// compare the code with std::errc::file_exists.
IoError IoError::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

namespace {

// What follows the system's words in a text of ours: "（系统错误 20）".
std::string code_mark(const std::error_code& ec) { return fmt::format("（系统错误 {}）", ec.value()); }

}  // namespace

IoError IoError::from_code(std::error_code ec) { return IoError{ec, ec.message() + code_mark(ec)}; }

IoError IoError::invalid_input(std::string message) {
  return IoError{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

IoError IoError::invalid_data(std::string message) {
  return IoError{std::make_error_code(std::errc::illegal_byte_sequence), std::move(message)};
}

IoError IoError::already_exists() { return from_errno(EEXIST); }

std::string IoError::parenthesized() const {
  const std::string suffix = code_mark(code);
  // invalid_input() and invalid_data() set a code too, so a code alone does not mark a system
  // error; the suffix for that same code must also end the text. "Not a directory（系统错误 20）" loses
  // it and becomes "（系统错误 20：Not a directory）".
  if (code && message.ends_with(suffix))
    return fmt::format("（系统错误 {}：{}）", code.value(), message.substr(0, message.size() - suffix.size()));
  return fmt::format("（{}）", message);
}

std::string errno_text(int err) { return IoError::from_errno(err).message; }

}  // namespace lorvix::os
