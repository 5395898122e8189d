// The failure of a plugin operation: its code (the "E-PLUGIN-…" that its text
// begins with) and detail, or a failure of another layer passed on as it came
// (the save path's, a poisoned lock's, a text without a code). A plugin's log,
// the trap of its call and the command error are made from it, never read
// back from a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::plugin {

struct Error : WordedError<Error> {
  enum class Kind : std::uint8_t {
    manifest,     // E-PLUGIN-MANIFEST: the package or its declaration
    io,           // E-PLUGIN-IO: the plugin's files, the registry, the library
    not_found,    // E-PLUGIN-NOT-FOUND: no such plugin, panel, or developer mode off
    perm_denied,  // E-PLUGIN-PERM-DENIED
    timeout,      // E-PLUGIN-TIMEOUT
    trap,         // E-PLUGIN-TRAP: the call failed or answered nonsense
    kv,           // E-PLUGIN-KV: the plugin's key-value store
    net,          // E-PLUGIN-NET: the plugin's fetch
    passed_on,    // `cause`, another layer's failure
  };
  Kind kind = Kind::passed_on;
  std::string detail;  // the text after the code; empty when passed on
  CodedError cause;    // passed_on only

  static Error manifest(std::string detail) { return {{}, Kind::manifest, std::move(detail), {}}; }
  static Error io(std::string detail) { return {{}, Kind::io, std::move(detail), {}}; }
  static Error not_found(std::string detail) { return {{}, Kind::not_found, std::move(detail), {}}; }
  static Error perm_denied(std::string detail) { return {{}, Kind::perm_denied, std::move(detail), {}}; }
  static Error timeout(std::string detail) { return {{}, Kind::timeout, std::move(detail), {}}; }
  static Error trap(std::string detail) { return {{}, Kind::trap, std::move(detail), {}}; }
  static Error kv(std::string detail) { return {{}, Kind::kv, std::move(detail), {}}; }
  static Error net(std::string detail) { return {{}, Kind::net, std::move(detail), {}}; }
  static Error passed(CodedError cause) { return {{}, Kind::passed_on, {}, std::move(cause)}; }
  // A text without a code: E-CMD-IO at the boundary.
  static Error plain(std::string text) { return passed(CodedError::plain(std::move(text))); }
  // A failed lock of the plugin state, written as the older texts wrote it
  // ("E-CMD-LOCK: …").
  static Error lock(const AppError& e);

  // "E-PLUGIN-IO: detail", or the passed-on failure's own text.
  std::string text() const;
  // The same failure as a coded error, for callers that pass CodedError on.
  CodedError coded() const;

  bool operator==(const Error&) const = default;
};

// "E-PLUGIN-IO" for Kind::io; empty for passed_on.
std::string_view code_of(Error::Kind kind);

// The AppError that its text stands for.
AppError to_app_error(Error e);

// For callers whose failures are coded errors.
template <class T>
Result<T, CodedError> as_coded(Result<T, Error> r) {
  if (!r) return std::unexpected(r.error().coded());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

}  // namespace lorvix::plugin
