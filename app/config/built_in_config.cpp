/*
 * Fills the ApplicationContext from constants and build-time values, and holds the parsers those
 * values pass through. build_context() writes the window, policy, plugin settings and identity,
 * resolves the access grants and checks the icon, throwing when a build value is malformed. Plugin
 * settings are stored as JSON, and updater() and deep_link_schemes() later read them back into
 * typed values, so the keys written and the keys read must stay the same. The version functions
 * are independent of the context: parse_semver() splits the text, to_string() joins it again and
 * precedence() orders two results.
 */
#include "app/config/built_in_config.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <stdexcept>

#include <fmt/format.h>

#include "app/base/minisign.hpp"
#include "app/base/version.hpp"
#include "app/storage/app_config.hpp"

namespace lorvix::config {

namespace {

// Accepts "0" but not "01" or an empty string. A value beyond 64 bits makes from_chars report an
// error, and the end check refuses trailing characters, as in "3.4".
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Checks the dot-separated identifiers after "-" or "+": each must be non-empty and made of ASCII
// letters, digits and hyphens. The loop also runs when `at` equals the size, so that "a." is seen
// to end in an empty identifier and is refused.
bool identifiers_ok(std::string_view s) {
  if (s.empty()) return false;
  std::size_t at = 0;
  while (at <= s.size()) {
    std::size_t end = s.find('.', at);
    if (end == std::string_view::npos) end = s.size();
    std::string_view id = s.substr(at, end - at);
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    at = end + 1;
    if (end == s.size()) break;
  }
  return true;
}

std::string loopback_origins(std::string_view scheme) {
  return fmt::format("http://{0}.localhost https://{0}.localhost", scheme);
}

}  // namespace

std::string to_string(const SemVer& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part has to come off first because it may contain hyphens itself: in "1.2.3+a-b" the
  // hyphen belongs to the build, not to a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers_ok(v.build)) return std::nullopt;
    core = core.substr(0, plus);
  }
  // The first hyphen ends the core; later ones stay in the pre-release part, so "1.2.3-a-b" has
  // the pre-release "a-b".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers_ok(v.pre)) return std::nullopt;
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? core.find('.') : core.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  return v;
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers are compared as text, by length and then digit by digit, so no identifier is too long to
// compare: "1000" has four digits and beats "594" with three. A numeric identifier ranks below one
// containing letters or hyphens.
std::strong_ordering identifier_order(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // Comparing the two booleans puts the version without a pre-release on top, since true ranks
  // above false; when both lack one they are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  std::string_view x = a.pre, y = b.pre;
  for (;;) {
    auto dx = x.find('.'), dy = y.find('.');
    if (auto c = identifier_order(x.substr(0, dx), y.substr(0, dy)); c != 0) return c;
    // All identifiers so far were equal and at least one side has run out. The side with more left
    // is greater, so "99.a" ranks above "99"; if both end here the result is equal.
    if (dx == std::string_view::npos || dy == std::string_view::npos)
      return (dx != std::string_view::npos) <=> (dy != std::string_view::npos);
    x.remove_prefix(dx + 1);
    y.remove_prefix(dy + 1);
  }
}

Result<UpdaterSettings> parse_updater_settings(std::string_view endpoints, std::string_view pubkey,
                                               bool loopback_http) {
  UpdaterSettings out;
  // Only both values empty means that no service is configured. A key without URLs skips the loop
  // and then fails the count of two.
  if (endpoints.empty() && pubkey.empty()) return out;
  constexpr std::string_view kPath = "/nightly-v2/latest.json";
  while (!endpoints.empty()) {
    auto comma = endpoints.find(',');
    std::string url(endpoints.substr(0, comma));
    endpoints = comma == std::string_view::npos ? std::string_view() : endpoints.substr(comma + 1);
    const bool https = url.starts_with("https://") && url.size() > 8 + kPath.size();
    const bool loopback = loopback_http && url.starts_with("http://127.0.0.1:");
    // An empty item between two commas fails here too, as it has neither accepted prefix. The
    // whitespace test means a list written with a space after the comma is refused, not trimmed.
    if (!(https || loopback) || !url.ends_with(kPath) || url.find_first_of(" \t\r\n") != std::string::npos)
      return fail("updater endpoint " + url + ": an https URL ending in " + std::string(kPath));
    out.endpoints.push_back(std::move(url));
  }
  if (out.endpoints.size() != 2) return fail("updater endpoints: two URLs, the updater host's and the download host's");
  // The file's length varies with the key id (written without leading
  // zeros), so the file is checked by its form, as the updater reads it.
  if (!minisign::parse_public_key(pubkey)) return fail("updater key: base64 text of a minisign public key file");
  out.pubkey = std::string(pubkey);
  return out;
}

// Reads leniently: a missing entry or one of the wrong type leaves its field empty, and list items
// that are not strings are skipped. Strict checking happens earlier, in parse_updater_settings().
UpdaterSettings BuiltInConfig::updater() const {
  UpdaterSettings out;
  auto it = plugins.find("updater");
  if (it == plugins.end() || !it->second.is_object()) return out;
  const auto& j = it->second;
  if (auto e = j.find("endpoints"); e != j.end() && e->is_array())
    for (const auto& url : *e)
      if (url.is_string()) out.endpoints.push_back(url.get<std::string>());
  if (auto k = j.find("pubkey"); k != j.end() && k->is_string()) out.pubkey = k->get<std::string>();
  return out;
}

// Returns the first window with this label, or null. The pointer refers into `windows`, so it ends
// with the config and may dangle once the vector changes.
const WindowSpec* BuiltInConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::vector<std::string> BuiltInConfig::deep_link_schemes() const {
  std::vector<std::string> out;
  auto it = plugins.find("deep-link");
  if (it == plugins.end()) return out;
  const auto& j = it->second;
  // Both keys must be tested before the lookups below: `j` is const, and operator[] on const JSON
  // must not be given a missing key. contains() is false for a value that is not an object.
  if (!j.contains("desktop") || !j["desktop"].contains("schemes")) return out;
  for (const auto& s : j["desktop"]["schemes"])
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

std::string content_security_policy() {
  const std::string asset = "asset: " + loopback_origins("asset");
  // The test checks the number and order of these entries, and splits the policy on "; ", so no
  // directive may contain that separator.
  const std::vector<std::string> directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      fmt::format("img-src 'self' {} data: blob: {}", asset, kMessagingImageHost),
      // Audio and video play from the local media server: the window cannot
      // play them from its own schemes.
      fmt::format("media-src 'self' {} http://127.0.0.1:*", asset),
      "font-src 'self' data:",
      "worker-src 'self' blob:",
      "connect-src 'self' ipc: http://ipc.localhost",
      fmt::format("frame-src 'self' {} plugin-panel: {}", asset, loopback_origins("plugin-panel")),
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
  };
  return fmt::format("{}", fmt::join(directives, "; "));
}

ApplicationContext build_context() { return build_context(web::assets::embedded()); }

// Takes the asset table by value and moves it into the context at the end, so a caller can hand
// over its own table without a copy.
ApplicationContext build_context(web::assets::EmbeddedAssets assets) {
  ApplicationContext ctx;
  BuiltInConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(app::version());
  c.identifier = std::string(app_config::kIdentifier);

  WindowSpec main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 1280;
  main.height = 820;
  main.min_width = 900;
  main.min_height = 600;
  main.transparent = true;
  main.file_drop = true;
  c.windows.push_back(std::move(main));

  c.csp = content_security_policy();
  c.asset_protocol = true;
  c.asset_scope.allow = {"$APPCACHE/**", "$APPDATA/**"};

  c.build.dev_url = "http://localhost:5174/";
  c.build.dist_dir = "../app/dist";
  if (c.build.dev_url.find("://") == std::string::npos) throw std::logic_error("development server URL");

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.minimum_system_version = "10.13";
  c.bundle.unread_versions = {"15.0", "1"};

  // A braced pair that starts with a string becomes a key and its value, so this nesting yields
  // {"desktop": {"schemes": ["lorvix"]}}, the shape deep_link_schemes() walks.
  c.plugins["deep-link"] = nlohmann::json{{"desktop", {{"schemes", {"lorvix"}}}}};
  auto updater = parse_updater_settings(LORVIX_UPDATER_ENDPOINTS, LORVIX_UPDATER_PUBKEY);
  if (!updater) throw std::logic_error(updater.error());
  // Written even when no service is configured; the entry then holds an empty list and an empty
  // key, and updater().configured() is false.
  c.plugins["updater"] = nlohmann::json{{"endpoints", updater->endpoints}, {"pubkey", updater->pubkey}};

  // The text in the config and the parsed form in the package identity come from the same string,
  // so they cannot disagree.
  auto version = parse_semver(c.version);
  if (!version) throw std::logic_error("package version " + c.version);
  ctx.package = PackageIdentity{
      .name = c.product_name,
      .version = *version,
      .authors = "",
      .description = fmt::format("Lorvix 桌面客户端（{} {}）", kWindowShellName, kWindowShellMajor),
      .executable_name = std::string(kExecutableName),
  };

  // Throws std::logic_error as well if a capability names a permission that the catalogue lacks.
  ctx.access = resolve_access(shell_permission_catalogue(), application_capabilities());

  ctx.default_icon = default_icon();
  // Four bytes per pixel, 4,096 for 32 × 32. Starting with a std::size_t makes the whole product
  // that wide instead of 32 bits.
  if (ctx.default_icon.rgba.size() != std::size_t{4} * ctx.default_icon.width * ctx.default_icon.height)
    throw std::logic_error("default window icon");
  ctx.assets = std::move(assets);
  return ctx;
}

}  // namespace lorvix::config
