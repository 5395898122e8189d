// The failure of a window-shell facility, in words only: every caller
// prints it, logs it or hands it to the page, and none decides on what
// kind of fault it was, so it carries none.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::shell {

struct Error {
  std::string message;

  // The same failure with words before its text.
  Error context(std::string_view prefix) && {
    message.insert(0, prefix);
    return std::move(*this);
  }

  bool operator==(const Error&) const = default;
};

// The text, as tests print it.
std::ostream& operator<<(std::ostream& os, const Error& e);

// A caller whose failures are texts takes the error's words with `as_text`
// (core/base/text_error.hpp).

}  // namespace lorvix::shell
