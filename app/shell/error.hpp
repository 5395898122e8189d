// The failure of a window-shell facility: what kind of fault it is, and the
// text that the start-up messages, the logs and the page are given.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::shell {

struct Error {
  enum class Kind : std::uint8_t {
    no_home,      // no home folder to keep the application's folders in
    bad_path,     // a path the shell will not use
    system,       // a system call, a file or a helper program failed
    toolkit,      // GTK, GDK or WebKit refused
    unsupported,  // this platform has no such facility
    state,        // not now: a label in use, a scheme twice, no toolkit yet
    bad_message,  // a page's message that is not a call
  };
  Kind kind = Kind::system;
  std::string message;

  static Error no_home(std::string m) { return {Kind::no_home, std::move(m)}; }
  static Error bad_path(std::string m) { return {Kind::bad_path, std::move(m)}; }
  static Error system(std::string m) { return {Kind::system, std::move(m)}; }
  static Error toolkit(std::string m) { return {Kind::toolkit, std::move(m)}; }
  static Error unsupported(std::string m) { return {Kind::unsupported, std::move(m)}; }
  static Error state(std::string m) { return {Kind::state, std::move(m)}; }
  static Error bad_message(std::string m) { return {Kind::bad_message, std::move(m)}; }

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
