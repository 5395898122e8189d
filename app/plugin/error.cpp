/*
 * Turns a plugin failure into its code, its text or a command error. coded() is where kind, detail
 * and cause come together; text() and to_app_error() both build on it, so the wording and the
 * command error agree.
 */
#include "app/plugin/error.hpp"

namespace lorvix::plugin {

std::string_view code_of(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::manifest: return "E-PLUGIN-MANIFEST";
    case Error::Kind::io: return "E-PLUGIN-IO";
    case Error::Kind::not_found: return "E-PLUGIN-NOT-FOUND";
    case Error::Kind::perm_denied: return "E-PLUGIN-PERM-DENIED";
    case Error::Kind::timeout: return "E-PLUGIN-TIMEOUT";
    case Error::Kind::trap: return "E-PLUGIN-TRAP";
    case Error::Kind::kv: return "E-PLUGIN-KV";
    case Error::Kind::net: return "E-PLUGIN-NET";
    case Error::Kind::passed_on: return {};
  }
  return {};
}

Error Error::lock(const AppError& e) {
  const auto* command = e.as<error::Command>();
  // Only a command error has a separate code and detail to carry over; anything else keeps just
  // its whole text.
  if (!command) return plain(e.to_string());
  return passed(CodedError::colon(command->code, command->detail));
}

CodedError Error::coded() const {
  if (kind == Kind::passed_on) return cause;
  return CodedError::colon(code_of(kind), detail);
}

std::string Error::text() const { return coded().text(); }

AppError to_app_error(Error e) { return to_app_error(e.coded()); }

}  // namespace lorvix::plugin
