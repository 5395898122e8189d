/*
 * Decides which shell commands a window may call, and with which URL limits, from permission sets
 * written as data. The catalogue names permissions per command group, and the capabilities say
 * which windows get which permissions. resolve_access expands those references through Resolver
 * into a grant table, a deny table and a scope table, all keyed for lookup, and throws
 * std::logic_error on a bad reference. At call time check() picks the matching grant, whose scope
 * id then leads through url_scope() to the URL patterns. The tables stay fixed once built; only
 * the cache of compiled URL scopes changes, under its mutex.
 */
#include "app/config/access_authority.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace lorvix::config {

using nlohmann::json;

// On a mismatch the match returns to the last star and lets it take one more character. For "a*c"
// against "abcc", the star first takes nothing, then "b", then "bc", and the final "c" ends both
// strings. The whole text has to match, not just a part of it.
bool Glob::matches(std::string_view text) const {
  // Iterative match with one backtrack point: the last "*" seen.
  const std::string_view p = pattern_;
  // star stays npos until a star is met; resume is the text position from which the next retry
  // starts.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, resume = 0;
  while (ti < text.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == text[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      // A later star replaces the earlier one as the place to return to, so one saved position is
      // enough and no recursion is needed.
      star = pi++;
      resume = ti;
    } else if (star != std::string_view::npos) {
      // The pattern goes back to just after the star, and resume moves on by one, so each retry
      // starts further along the text and the loop ends.
      pi = star + 1;
      ti = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // True only if the pattern is used up too: "ab" against "a" leaves "b" over and fails.
  return pi == p.size();
}

// A deny match wins over an allow match, and a scope with an empty allow list permits nothing.
bool UrlScope::permits(std::string_view url) const {
  auto hit = [url](const Glob& g) { return g.matches(url); };
  return std::any_of(allow.begin(), allow.end(), hit) && std::none_of(deny.begin(), deny.end(), hit);
}

AccessAuthority::AccessAuthority(PermissionCatalogue catalogue, CommandGrantTable grants, CommandGrantTable denied,
                                 GrantScopeTable scopes)
    : catalogue_(std::move(catalogue)), grants_(std::move(grants)), denied_(std::move(denied)),
      scopes_(std::move(scopes)) {}

namespace {

// A grant applies when either its webview patterns or its window patterns match, and the kind of
// origin is the same. An empty pattern list matches nothing.
bool grant_matches(const CommandGrant& g, std::string_view window, std::string_view webview,
                   const CallOrigin& origin) {
  auto hit = [](const std::vector<Glob>& globs, std::string_view label) {
    return std::any_of(globs.begin(), globs.end(), [label](const Glob& x) { return x.matches(label); });
  };
  if (!hit(g.webviews, webview) && !hit(g.windows, window)) return false;
  if (g.origin != origin.kind) return false;
  // A remote grant also needs a URL pattern that matches the calling page; one without a pattern
  // never applies. For other kinds of origin the URL is not looked at.
  if (g.origin == OriginKind::Remote) return g.remote_url && g.remote_url->matches(origin.url);
  return true;
}

// Returns the first grant in table order that applies, as a pointer into the table, or null when
// the command has no entry or none of its grants fit. When several fit, the order in which they
// were added decides which scope id the caller sees.
const CommandGrant* first_match(const CommandGrantTable& table, std::string_view command, std::string_view window,
                                std::string_view webview, const CallOrigin& origin) {
  auto it = table.find(command);
  if (it == table.end()) return nullptr;
  for (const auto& g : it->second)
    if (grant_matches(g, window, webview, origin)) return &g;
  return nullptr;
}

}  // namespace

// The command must be in the full form that shell_command_name builds, since that is the key of
// both tables. Null means refused, whether by a denial or for want of a grant; a non-null result
// points into this object and must not outlive it.
const CommandGrant* AccessAuthority::check(std::string_view command, std::string_view window,
                                           std::string_view webview, const CallOrigin& origin) const {
  // Denials are looked up first, so one that matches beats every grant, whatever the order of the
  // capabilities.
  if (first_match(denied_, command, window, webview, origin)) return nullptr;
  return first_match(grants_, command, window, webview, origin);
}

// Compiles the URL patterns of a scope on first use and keeps them for later calls. The entries
// are held by unique_ptr, so a returned pointer stays good when the map grows. An unknown id gives
// null and is not cached.
const UrlScope* AccessAuthority::url_scope(std::uint64_t scope_id) const {
  // Held through both lookup and insertion, so two threads asking for the same id cannot build it
  // twice or change the map at once.
  std::lock_guard lock(cache_mutex_);
  if (auto it = url_scopes_.find(scope_id); it != url_scopes_.end()) return it->second.get();
  auto entry = scopes_.find(scope_id);
  if (entry == scopes_.end()) return nullptr;
  auto scope = std::make_unique<UrlScope>();
  // Only objects with a string "url" become patterns; values of any other shape are passed over
  // without an error.
  auto urls = [](const std::vector<json>& values, std::vector<Glob>& out) {
    for (const auto& v : values)
      if (v.is_object() && v.contains("url") && v["url"].is_string()) out.emplace_back(v["url"].get<std::string>());
  };
  urls(entry->second.allow, scope->allow);
  urls(entry->second.deny, scope->deny);
  return url_scopes_.emplace(scope_id, std::move(scope)).first->second.get();
}

// Builds the table key for a command: "core:path" with "basename" gives "plugin:path|basename",
// while "opener" with "open_url" gives "plugin:opener|open_url". Grants are stored under this
// form, so a change here must also reach whoever passes names to check().
std::string shell_command_name(std::string_view group, std::string_view command) {
  if (group.starts_with("core:")) group.remove_prefix(5);
  return "plugin:" + std::string(group) + "|" + std::string(command);
}

namespace {

// "open_url" -> "open-url".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The views point at string literals in the table below; group_of copies them into strings for the
// catalogue.
struct GroupSpec {
  std::string_view name;
  std::vector<std::string_view> commands;  // every command of the group
  std::vector<std::string_view> defaults;  // the commands its default set allows
};

// Makes an allow and a deny permission for each command, plus a "default" that only refers to
// allow permissions. The permission name has dashes, but the command inside keeps its underscores:
// "allow-open-url" allows "open_url".
PermissionGroup group_of(const GroupSpec& spec) {
  PermissionGroup g;
  for (auto c : spec.commands) {
    g.permissions["allow-" + dashed(c)] = Permission{.allow = {std::string(c)}, .deny = {}, .scope = {}, .set = {}};
    g.permissions["deny-" + dashed(c)] = Permission{.allow = {}, .deny = {std::string(c)}, .scope = {}, .set = {}};
  }
  Permission def;
  for (auto c : spec.defaults) def.set.push_back("allow-" + dashed(c));
  g.permissions["default"] = std::move(def);
  return g;
}

}  // namespace

// A new command has to be listed in its group here before a capability can refer to it, and is in
// the default set only if it is listed a second time there.
PermissionCatalogue shell_permission_catalogue() {
  // The second list is not checked against the first here: a default that is no command of its
  // group shows up only when resolve_access expands it and throws for an unknown permission.
  const std::vector<GroupSpec> groups = {
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version", "app_show", "app_hide", "set_app_theme", "default_window_icon"},
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"emit", "emit_to", "listen", "unlisten"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size", "create_webview",
        "create_webview_window", "webview_close", "webview_show", "webview_hide", "set_webview_size",
        "set_webview_position", "set_webview_focus", "set_webview_zoom", "clear_all_browsing_data"},
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"core:window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "create", "close",
        "destroy", "show", "hide", "set_title", "set_size", "set_position", "set_focus", "maximize", "minimize",
        "unmaximize", "set_fullscreen", "set_always_on_top", "set_resizable", "set_decorations", "start_dragging"},
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"clipboard-manager", {"read_text", "write_text", "read_image", "write_image", "write_html", "clear"}, {}},
      {"deep-link", {"get_current", "register", "unregister", "is_registered"}, {"get_current"}},
      {"dialog", {"message", "open", "save"}, {"message", "open", "save"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"},
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_url", "open_path", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}, {"exit", "restart"}},
      {"updater", {"check", "download", "download_and_install", "install"},
       {"check", "download", "download_and_install", "install"}},
  };
  PermissionCatalogue catalogue;
  for (const auto& spec : groups) catalogue.emplace(std::string(spec.name), group_of(spec));

  // The opener's default also allows the common URL kinds, through a scope of its own.
  auto& opener = catalogue.at("opener");
  opener.permissions["allow-default-urls"] = Permission{
      .allow = {},
      .deny = {},
      .scope = ScopeEntry{.allow = {json{{"url", "mailto:*"}}, json{{"url", "tel:*"}}, json{{"url", "http://*"}},
                                    json{{"url", "https://*"}}},
                          .deny = {}},
      .set = {}};
  opener.permissions["default"].set.push_back("allow-default-urls");

  // "core" has no commands of its own; its default refers to the defaults of the other core
  // groups. These references carry a group name, so expand looks them up there rather than in
  // "core".
  Permission core_default;
  for (auto g : {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
                 "core:resources", "core:menu", "core:tray"})
    core_default.set.push_back(std::string(g) + ":default");
  catalogue["core"].permissions["default"] = std::move(core_default);
  return catalogue;
}

// The main window gets the broad set, and windows labelled like "import-web-1" may only emit
// events. Image writing is named on its own because the clipboard group's default set is empty.
std::vector<Capability> application_capabilities() {
  // These links become the scope of the open-url grant: its permits() accepts
  // "ms-settings:display" but not an https address.
  ScopeEntry settings_links{
      .allow = {json{{"url", "x-apple.systempreferences:*"}}, json{{"url", "ms-settings:*"}}}, .deny = {}};
  return {
      Capability{.identifier = "main",
                 .windows = {"main"},
                 .permissions = {{"core:default", {}},
                                 {"opener:allow-open-url", std::move(settings_links)},
                                 {"dialog:default", {}},
                                 {"clipboard-manager:allow-write-image", {}},
                                 {"notification:default", {}},
                                 {"deep-link:default", {}},
                                 {"process:default", {}},
                                 {"updater:default", {}}}},
      Capability{.identifier = "import-web", .windows = {"import-web-*"}, .permissions = {{"core:event:allow-emit", {}}}},
  };
}

namespace {

// Working state of one resolve_access call. The catalogue is only referenced and must outlive the
// resolver; the tables are filled by expand and moved out at the end.
struct Resolver {
  const PermissionCatalogue& catalogue;
  CommandGrantTable grants;
  CommandGrantTable denied;
  GrantScopeTable scopes;
  std::uint64_t next_scope = 1;

  // "core:path:default" -> group "core:path", permission "default".
  static std::pair<std::string_view, std::string_view> split(std::string_view ref) {
    // The cut is at the last colon because group names can contain one themselves.
    auto colon = ref.rfind(':');
    if (colon == std::string_view::npos) throw std::logic_error("permission without a group: " + std::string(ref));
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }

  // Walks a permission and the sets it refers to, depth first, and adds a grant or denial for each
  // command reached. The scope id of the capability's entry is passed down unchanged, so every
  // command under a scoped set shares that scope.
  void expand(std::string_view group_name, std::string_view perm_name, const Capability& cap,
              const std::optional<std::uint64_t>& scope_id, std::set<std::string>& seen) {
    const std::string key = std::string(group_name) + ":" + std::string(perm_name);
    // The key is recorded before the sets are followed, so a permission reached twice is granted
    // once and sets that refer to each other still end.
    if (!seen.insert(key).second) return;
    auto group = catalogue.find(group_name);
    if (group == catalogue.end()) throw std::logic_error("unknown permission group: " + std::string(group_name));
    auto perm = group->second.permissions.find(perm_name);
    if (perm == group->second.permissions.end()) throw std::logic_error("unknown permission: " + key);
    const Permission& p = perm->second;
    // Scope ids are attached to command grants only, so a permission with a scope but no command
    // is refused here instead of having its scope dropped unnoticed.
    if (p.scope && p.allow.empty() && p.deny.empty())
      throw std::logic_error("a scope for a whole group is not supported: " + key);
    for (const auto& ref : p.set) {
      // A reference without a colon stays in the current group: "allow-emit" inside "core:event"
      // means "core:event:allow-emit".
      if (ref.find(':') == std::string::npos) expand(group_name, ref, cap, scope_id, seen);
      else {
        auto [g, n] = split(ref);
        expand(g, n, cap, scope_id, seen);
      }
    }
    // Each command gets its own grant with a copy of all the capability's window patterns; allow
    // and deny differ only in the table they go to.
    auto grant = [&](CommandGrantTable& table, const std::string& command) {
      CommandGrant g;
      for (const auto& w : cap.windows) g.windows.emplace_back(w);
      g.scope_id = scope_id;
      table[shell_command_name(group_name, command)].push_back(std::move(g));
    };
    for (const auto& c : p.allow) grant(grants, c);
    for (const auto& c : p.deny) grant(denied, c);
  }
};

}  // namespace

// Any error in a reference throws, so no partly filled authority is ever returned.
std::shared_ptr<const AccessAuthority> resolve_access(const PermissionCatalogue& catalogue,
                                                     const std::vector<Capability>& capabilities) {
  Resolver r{catalogue, {}, {}, {}};
  for (const auto& cap : capabilities) {
    // Without windows the grants built here would carry no window pattern to match, so this is
    // treated as a mistake in the data.
    if (cap.windows.empty()) throw std::logic_error("capability without windows: " + cap.identifier);
    for (const auto& perm : cap.permissions) {
      std::optional<std::uint64_t> scope_id;
      if (perm.scope) {
        // Each scoped entry gets a fresh id, counted from 1 across all capabilities. With
        // application_capabilities only the open-url entry has a scope, so it gets id 1.
        scope_id = r.next_scope++;
        r.scopes.emplace(*scope_id, *perm.scope);
      }
      // The set is new for each entry: if two entries of a capability reach the same command, both
      // add a grant, each with its own scope id.
      std::set<std::string> seen;
      auto [group, name] = Resolver::split(perm.name);
      r.expand(group, name, cap, scope_id, seen);
    }
  }
  // The catalogue is copied into the authority, so the caller's one need not be kept, while the
  // finished tables are moved.
  return std::make_shared<const AccessAuthority>(catalogue, std::move(r.grants), std::move(r.denied),
                                                 std::move(r.scopes));
}

}  // namespace lorvix::config
