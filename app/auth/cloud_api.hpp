// The base URL of the maker's cloud API (notifications, contributions, the
// cloud copy of AI calls): an override from the environment, else the
// staging service for pre-release versions, else production. The version is
// the application's, recorded once by the desktop application's start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorvix::cloud_api {

inline constexpr std::string_view kProductionOrigin = "https://api.lorvix.app";
inline constexpr std::string_view kStagingOrigin = "https://api-staging.lorvix.app";
// The maker's web service, whose origin also serves the sync service.
inline constexpr std::string_view kWebOrigin = "https://www.lorvix.app";
// The name under which the identity service issues tokens for the sync
// service (a resource indicator, not an address requests go to).
inline constexpr std::string_view kSyncResource = "https://sync.lorvix.app";
// The identity service (OpenID Connect under "/oidc") and the desktop
// application's client identifier there.
inline constexpr std::string_view kIdentityOrigin = "https://auth.lorvix.app";
inline constexpr std::string_view kClientId = "lorvix-desktop";
inline constexpr const char* kOverrideVariable = "LORVIX_CLOUD_API_BASE";

// Records the version text for the rest of the process; a second call is ignored.
void set_app_version(std::string version);

// The recorded text, or an empty one (with a warning, the first time) before
// it was recorded.
std::string app_version();

// A non-blank override, trimmed and otherwise unchanged (a trailing "/"
// stays); else staging when the version before its first "+" has a "-".
std::string resolve_base(std::optional<std::string_view> override, std::string_view version);

// resolve_base of the variable as it is now (absent when unset or not
// UTF-8) and app_version(), which is asked only when no override is in
// force. Nothing is cached.
std::string api_base();

// What the command cloud_api_environment answers: {"environment",
// "base_host"} in this order. "environment" is "override", "staging" or
// "production"; "base_host" the base's host (with ":port" for a port other
// than its scheme's), or the whole base when it has no host.
struct Environment {
  std::string environment;
  std::string base_host;
};
Environment environment();
void to_json(nlohmann::ordered_json& j, const Environment& e);

}  // namespace lorvix::cloud_api
