// Ties a stored key to the service address it was first used with, so that a
// key is never sent to an address the user did not confirm. The binding lives
// in the keychain beside the key (account "<ident>.endpoint").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::endpoint_binding {

// Surrounding white space trimmed, then every trailing "/" removed; nothing else.
std::string normalize(std::string_view endpoint);

// Why a call was refused, with the sentence the user sees.
struct Refusal {
  enum class Kind : std::uint8_t {
    BindingUnreadable,  // the keychain could not be read
    AddressChanged,
  };
  Kind kind = Kind::AddressChanged;
  std::string text;
};

// Succeeds at once for an absent or blank key (nothing to protect, no
// keychain access). Otherwise binds an unbound key to the endpoint (a failed
// write is logged and lets the call through), passes a matching binding and
// refuses a changed address or an unreadable binding.
Result<void, Refusal> guard(std::string_view service, std::string_view ident, std::string_view endpoint,
                   std::optional<std::string_view> key);

}  // namespace lorvix::endpoint_binding
