// An operating-system I/O error as a value: its kind (an errno value in the
// generic category) and its text.
#pragma once

#include <string>
#include <system_error>

#include "core/base/result.hpp"

namespace lorvix::os {

// Validation failures are of kind invalid_argument, bad bytes of kind
// illegal_byte_sequence.
struct IoError {
  std::error_code code;
  std::string message;

  // The system's words and their number, as every text of ours says a
  // system error: "Not a directory（系统错误 20）".
  static IoError from_errno(int err);
  static IoError from_code(std::error_code ec);
  static IoError invalid_input(std::string message);
  static IoError invalid_data(std::string message);
  // A create-only write found its target already there.
  static IoError already_exists();

  bool is_already_exists() const { return code == std::errc::file_exists; }

  // The error in parentheses inside a sentence, as the interface says a
  // system error: "（系统错误 20：Not a directory）"; a text of this program's
  // own (no system error behind it) as it is: "（…）".
  std::string parenthesized() const;
};

// "<system text>（系统错误 <n>）": the text of IoError::from_errno.
std::string errno_text(int err);

template <class T = void>
using IoResult = Result<T, IoError>;

}  // namespace lorvix::os
