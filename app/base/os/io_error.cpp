// Texts of I/O errors.
#include "app/base/os/io_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace lorvix::os {

IoError IoError::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

IoError IoError::from_code(std::error_code ec) {
  return IoError{ec, fmt::format("{} (os error {})", ec.message(), ec.value())};
}

IoError IoError::invalid_input(std::string message) {
  return IoError{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

IoError IoError::invalid_data(std::string message) {
  return IoError{std::make_error_code(std::errc::illegal_byte_sequence), std::move(message)};
}

IoError IoError::already_exists() { return from_errno(EEXIST); }

std::string IoError::parenthesized() const {
  const std::string suffix = fmt::format(" (os error {})", code.value());
  if (code && message.ends_with(suffix))
    return fmt::format("（系统错误 {}：{}）", code.value(), message.substr(0, message.size() - suffix.size()));
  return fmt::format("（{}）", message);
}

std::string errno_text(int err) { return IoError::from_errno(err).message; }

}  // namespace lorvix::os
