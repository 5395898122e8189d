// Which window may call which of the window shell's own commands
// ("plugin:<group>|<command>"). The grants are resolved once, when the
// context is built, from the capabilities below and the shell's permission
// catalogue; the shell asks the authority before every such call.
// Application commands have no entries here: the shell accepts them from the
// main window's own document only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorvix::config {

// A compiled glob: "*" is any run of characters (also none), "?" one
// character; everything else stands for itself.
class Glob {
 public:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

enum class OriginKind : std::uint8_t { Local, Remote };

struct CommandGrant {
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  OriginKind origin = OriginKind::Local;
  std::optional<Glob> remote_url;  // Remote grants: the pages they hold for
  std::optional<std::uint64_t> scope_id;
};

// Full command name → the grants that allow it (any one suffices).
using CommandGrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// Values of a scope are JSON-like trees, e.g. {"url": "ms-settings:*"}.
struct ScopeEntry {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};
using GrantScopeTable = std::map<std::uint64_t, ScopeEntry>;

// One permission of a group: the commands it allows or denies and an
// optional scope; a permission set lists other permissions by name.
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<ScopeEntry> scope;
  std::vector<std::string> set;  // for sets ("default"): "<permission>" or "<group>:<permission>"
};
struct PermissionGroup {
  std::map<std::string, Permission, std::less<>> permissions;  // "default", "allow-open-url", …
};
using PermissionCatalogue = std::map<std::string, PermissionGroup, std::less<>>;

// The page a call comes from.
struct CallOrigin {
  OriginKind kind = OriginKind::Local;
  std::string url;  // remote pages
};

// A URL scope built from a scope entry's "url" values: "*" is any run.
struct UrlScope {
  std::vector<Glob> allow;
  std::vector<Glob> deny;
  bool permits(std::string_view url) const;
};

class AccessAuthority {
 public:
  AccessAuthority(PermissionCatalogue catalogue, CommandGrantTable grants, CommandGrantTable denied,
                  GrantScopeTable scopes);
  AccessAuthority(const AccessAuthority&) = delete;
  AccessAuthority& operator=(const AccessAuthority&) = delete;

  // The grant that allows `command` for this caller, or none (refused). A
  // matching denial refuses first.
  const CommandGrant* check(std::string_view command, std::string_view window, std::string_view webview,
                            const CallOrigin& origin) const;

  // The URL scope of a scope id, built on first use; none for an unknown id.
  const UrlScope* url_scope(std::uint64_t scope_id) const;

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const CommandGrantTable& grants() const { return grants_; }
  const CommandGrantTable& denied() const { return denied_; }
  const GrantScopeTable& scopes() const { return scopes_; }

 private:
  PermissionCatalogue catalogue_;
  CommandGrantTable grants_;
  CommandGrantTable denied_;
  GrantScopeTable scopes_;
  mutable std::mutex cache_mutex_;
  mutable std::map<std::uint64_t, std::unique_ptr<UrlScope>> url_scopes_;  // guarded by cache_mutex_; filled once per id
};

// A capability of the build: the windows it is for and the permissions it
// grants, each "<group>:<permission>" (or a whole group's "default"), one
// of them possibly with a scope of its own.
struct CapabilityPermission {
  std::string name;
  std::optional<ScopeEntry> scope;
};
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<CapabilityPermission> permissions;
};

// The shell's own permission definitions.
PermissionCatalogue shell_permission_catalogue();
// The application's capabilities: the main window and the web-import windows.
std::vector<Capability> application_capabilities();
// Resolves capabilities through the catalogue into the grant and scope
// tables; a permission the catalogue lacks is a build fault (throws
// std::logic_error).
std::shared_ptr<const AccessAuthority> resolve_access(const PermissionCatalogue& catalogue,
                                                     const std::vector<Capability>& capabilities);

// "plugin:window|title" for group "core:window" and command "title".
std::string shell_command_name(std::string_view group, std::string_view command);

}  // namespace lorvix::config
