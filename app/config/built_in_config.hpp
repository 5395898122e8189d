// What lorvix-local knows about itself without reading a file: its window,
// the security policy of its pages, the asset protocol's scope, its deep-link
// scheme and its package identity, fixed at build time and handed to the
// window shell in one read-only ApplicationContext.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/access_authority.hpp"
#include "core/base/result.hpp"
#include "app/web/assets/web_assets.hpp"

namespace lorvix::config {

inline constexpr std::string_view kProductName = "Lorvix";
inline constexpr std::string_view kExecutableName = "lorvix-local";
// The name and major version of our window shell, as the package description gives them.
inline constexpr std::string_view kWindowShellName = "lorvix-shell";
inline constexpr int kWindowShellMajor = 1;
// The image host of the messaging service's articles (img-src).
inline constexpr std::string_view kMessagingImageHost = "https://mmbiz.qpic.cn";

struct WindowSpec {
  std::string label;
  std::string url;  // a key of the embedded assets, without the leading "/"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool transparent = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool file_drop = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// Path patterns of the asset protocol: "$APPCACHE/**", "$APPDATA/**".
struct AssetAccessScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // "594" for "0.7.0-594"
  std::string build;  // after "+"
};
// None when `text` is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);
// "major.minor.patch", then "-pre" and "+build" when present.
std::string to_string(const SemVer& v);
// Semantic-version precedence: numeric identifiers compare as numbers, a
// version without a pre-release part ranks above one with it, and the build
// part is ignored (0.7.0 > 0.7.0-1000 > 0.7.0-594).
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

// Where updates come from and the key that signs them: the two manifest
// URLs in the order they are asked and the base64 text of the key file.
// Both empty when the build names no update service.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool configured() const { return !endpoints.empty(); }
};
// Reads the build values: `endpoints` holds the URLs separated by ","; both
// empty gives the empty settings. A value that is set but malformed fails.
// `loopback_http` also takes plain http URLs on 127.0.0.1 (test builds only).
Result<UpdaterSettings> parse_updater_settings(std::string_view endpoints, std::string_view pubkey,
                                               bool loopback_http = false);

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string executable_name;
};

struct BuildSettings {
  std::string dev_url;   // development builds only
  std::string dist_dir;  // where the embedded assets are made from
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string minimum_system_version;
  std::vector<std::string> unread_versions;  // carried, read by nothing
};

struct BuiltInConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;
  std::string csp;  // twelve directives joined by "; "
  bool asset_protocol = true;
  AssetAccessScope asset_scope;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> plugins;  // "deep-link": {"desktop": {"schemes": ["lorvix"]}}

  const WindowSpec* window(std::string_view label) const;
  // The deep-link schemes of the "deep-link" settings.
  std::vector<std::string> deep_link_schemes() const;
  // The "updater" settings (empty when absent).
  UpdaterSettings updater() const;
};

// A 32 × 32 picture as RGBA bytes (4,096).
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ApplicationContext {
  BuiltInConfig config;
  web::assets::EmbeddedAssets assets;
  Icon default_icon;
  PackageIdentity package;
  std::shared_ptr<const AccessAuthority> access;  // the grants of the shell's own commands
};

// The fixed content security policy.
std::string content_security_policy();

// Builds the whole context from the fixed values; throws std::logic_error on a
// value that does not parse (a build fault, never input).
ApplicationContext build_context();
// The same with another asset table (test hosts).
ApplicationContext build_context(web::assets::EmbeddedAssets assets);

// The default icon made at build time from icons/32x32.png.
Icon default_icon();

}  // namespace lorvix::config
