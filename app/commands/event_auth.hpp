// Authenticated events to the interface: every backend event carries the
// per-process session nonce and goes to the main window only, so that other
// pages that may emit events cannot pass for the backend.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands/registry.hpp"
#include "core/base/result.hpp"

namespace lorvix::event_auth {

inline constexpr std::string_view NONCE_FIELD = "__nonce";

// 64 lower-case hex digits of 32 bytes from the OS random source, made once per
// process. When the random source fails the error is the panic text and the
// next call tries again.
Result<std::string> session_nonce();

// Sends an already serialised payload; a value that is not an object is
// dropped with a warning.
void emit_json_to_main(const commands::AppHandle& app, std::string_view event, nlohmann::ordered_json payload);

void log_serialise_failure(std::string_view event);

// Serialises `payload` with its to_json (into an ordered_json, so the members
// reach the interface in the order the payload defines), adds the nonce and
// emits the event to the main window. Failures are logged, never reported to
// the caller.
template <class T>
void emit_to_main(const commands::AppHandle& app, std::string_view event, T&& payload) {
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json(std::forward<T>(payload));
  } catch (const std::exception&) {
    log_serialise_failure(event);
    return;
  }
  emit_json_to_main(app, event, std::move(value));
}

}  // namespace lorvix::event_auth

namespace lorvix::commands {

// event_nonce.
void register_shell_commands(Registry& registry);

}  // namespace lorvix::commands
