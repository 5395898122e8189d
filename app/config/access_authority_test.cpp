/*
 * Checks glob matching and the grants that the application's own capabilities resolve to, then the
 * order in which denials, window patterns, origins and URL scopes decide a call. Most tests go
 * through app_authority(), so a change to the catalogue or the capabilities shows up here as a
 * changed count or a changed verdict. The last test resolves small capabilities of its own and
 * also fills a grant table by hand, to reach denials and remote grants that the application's
 * setup does not contain.
 */
#include "app/config/access_authority.hpp"

#include <gtest/gtest.h>

#include <map>

namespace lorvix::config {
namespace {

// Case tables below keep pointers to these two origins, so they live at namespace scope.
const CallOrigin kLocal{OriginKind::Local, ""};
const CallOrigin kRemote{OriginKind::Remote, "https://example.com/"};

// Each call resolves a new authority, so the URL scopes one test causes to be built are not seen
// by another.
std::shared_ptr<const AccessAuthority> app_authority() {
  return resolve_access(shell_permission_catalogue(), application_capabilities());
}

TEST(Glob, MatchesRunsAndSingleCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern must cover the whole text and respects case. In "a*b*c" against "abbbc" the first
  // star takes nothing and the second takes "bb"; "acb" fails because it does not end in "c". The
  // hyphen in "import-web-*" is literal, so "import-web" alone does not match.
  const Case cases[] = {
      {"main", "main", true},          {"main", "main2", false},          {"main", "mai", false},
      {"import-web-*", "import-web-", true}, {"import-web-*", "import-web-01J", true},
      {"import-web-*", "import-web", false}, {"import-web-*", "Import-web-x", false},
      {"*", "", true},                 {"a*b*c", "abbbc", true},          {"a*b*c", "acb", false},
      {"?ain", "main", true},          {"?ain", "ain", false},            {"ms-settings:*", "ms-settings:", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern).matches(c.text), c.match) << c.pattern << " / " << c.text;
}

// The 120 grants by group, as the application's capabilities resolve them.
TEST(AccessAuthority, ResolvesTheHundredAndTwentyGrants) {
  auto auth = app_authority();
  std::map<std::string, int> per_group;
  for (const auto& [name, grants] : auth->grants()) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // Skips the 7 characters of "plugin:" and stops before the bar: in "plugin:window|title" the
    // bar is at index 13, so 6 characters remain, "window". The assertion above has to come first,
    // since the fixed offset relies on that prefix.
    per_group[name.substr(7, name.find('|') - 7)]++;
  }
  // The sixteen counts add up to 120. A new permission in a capability needs its group's count and
  // the total below raised together.
  const std::map<std::string, int> expected = {
      {"app", 8},       {"clipboard-manager", 1}, {"deep-link", 1}, {"dialog", 3},     {"event", 4},
      {"image", 5},     {"menu", 22},             {"notification", 16}, {"opener", 1}, {"path", 8},
      {"process", 2},   {"resources", 1},         {"tray", 12},     {"updater", 4},    {"webview", 4},
      {"window", 28}};
  EXPECT_EQ(per_group, expected);
  // This counts command names, not grants: a command with two grants is still one key.
  EXPECT_EQ(auth->grants().size(), 120u);
  EXPECT_TRUE(auth->denied().empty());
  ASSERT_EQ(auth->scopes().size(), 1u);
  EXPECT_EQ(auth->scopes().begin()->first, 1u);
  EXPECT_EQ(auth->catalogue().size(), 17u);
  EXPECT_FALSE(auth->catalogue().contains("__app-acl__"));

  // One grant carries a scope: the opener's, id 1.
  for (const auto& [name, grants] : auth->grants()) {
    // plugin:event|emit is the one command with two grants; a second grant on another command
    // would mean that two capabilities overlap there.
    ASSERT_EQ(grants.size(), name == "plugin:event|emit" ? 2u : 1u) << name;
    for (const auto& g : grants) EXPECT_EQ(g.scope_id.has_value(), name == "plugin:opener|open_url") << name;
  }
}

TEST(AccessAuthority, ChecksWindowCommandAndOrigin) {
  auto auth = app_authority();
  struct Case {
    const char* command;
    const char* window;
    const CallOrigin* origin;
    bool allowed;
  };
  // Each refusal has a different cause: a command not granted to that window, a label outside the
  // pattern, a remote page, an unknown window or an unknown command. The import windows may emit,
  // but neither listen nor emit_to.
  const Case cases[] = {
      {"plugin:window|title", "main", &kLocal, true},
      {"plugin:window|set_title", "main", &kLocal, false},
      {"plugin:window|internal_toggle_maximize", "main", &kLocal, true},
      {"plugin:window|show", "main", &kLocal, false},
      {"plugin:event|emit", "import-web-01JABC", &kLocal, true},
      {"plugin:event|emit", "import-web-", &kLocal, true},
      {"plugin:event|emit", "import-web", &kLocal, false},
      {"plugin:event|listen", "import-web-01JABC", &kLocal, false},
      {"plugin:event|emit_to", "import-web-01JABC", &kLocal, false},
      {"plugin:dialog|open", "main", &kLocal, true},
      {"plugin:dialog|open", "import-web-x", &kLocal, false},
      {"plugin:clipboard-manager|write_image", "main", &kLocal, true},
      {"plugin:clipboard-manager|read_text", "main", &kLocal, false},
      {"plugin:opener|reveal_item_in_dir", "main", &kLocal, false},
      {"plugin:opener|open_path", "main", &kLocal, false},
      {"plugin:window|title", "main", &kRemote, false},
      {"plugin:event|emit", "main", &kRemote, false},
      {"plugin:window|title", "other", &kLocal, false},
      {"plugin:nothing|here", "main", &kLocal, false},
      {"event_nonce", "main", &kLocal, false},  // application commands have no grants
  };
  // The window's label also serves as the webview's label. A null result is the refusal, so only
  // the presence of a grant is compared.
  for (const auto& c : cases)
    EXPECT_EQ(auth->check(c.command, c.window, c.window, *c.origin) != nullptr, c.allowed)
        << c.command << " from " << c.window;
}

TEST(AccessAuthority, OpenerScopeAllowsOnlyTheSettingsLinks) {
  auto auth = app_authority();
  const CommandGrant* g = auth->check("plugin:opener|open_url", "main", "main", kLocal);
  // Both the grant and its scope id must be there before the next line dereferences them, hence
  // ASSERT and not EXPECT.
  ASSERT_TRUE(g && g->scope_id);
  const UrlScope* scope = auth->url_scope(*g->scope_id);
  ASSERT_TRUE(scope);
  // Comparing addresses, not contents, shows that the second call returned the cached scope.
  EXPECT_EQ(scope, auth->url_scope(*g->scope_id));  // built once
  for (const char* url : {"x-apple.systempreferences:com.apple.preference.notifications", "ms-settings:notifications",
                          "ms-settings:"})
    EXPECT_TRUE(scope->permits(url)) << url;
  // The match starts at the first character and is case-sensitive: a leading space, capitals or a
  // missing colon is enough to refuse.
  for (const char* url : {"https://example.com/", "http://localhost/", "mailto:a@b.c", "tel:123", "file:///etc/passwd",
                          "x-apple.systempreferences", "MS-SETTINGS:x", " ms-settings:x"})
    EXPECT_FALSE(scope->permits(url)) << url;
  EXPECT_EQ(auth->url_scope(99), nullptr);
}

TEST(AccessAuthority, DenialsWinAndRemoteGrantsNeedTheirUrl) {
  auto catalogue = shell_permission_catalogue();
  // The windows overlap on purpose: "w*" covers both wy and wx, while the denial names wx alone.
  std::vector<Capability> caps = {
      Capability{.identifier = "a", .windows = {"w*"}, .permissions = {{"core:window:default", {}}}},
      Capability{.identifier = "b", .windows = {"wx"}, .permissions = {{"core:window:deny-title", {}}}},
  };
  auto auth = resolve_access(catalogue, caps);
  EXPECT_TRUE(auth->check("plugin:window|title", "wy", "wy", kLocal));
  EXPECT_FALSE(auth->check("plugin:window|title", "wx", "wx", kLocal));
  // The denial takes away one command; the rest of the default set still holds for wx.
  EXPECT_TRUE(auth->check("plugin:window|is_visible", "wx", "wx", kLocal));

  // A Capability has no field for an origin, so a remote grant cannot come from resolve_access
  // here and is put straight into the table.
  CommandGrantTable remote;
  remote["plugin:window|title"].push_back(CommandGrant{
      .windows = {Glob("main")}, .webviews = {}, .origin = OriginKind::Remote,
      .remote_url = Glob("https://ok.example/*"), .scope_id = {}});
  AccessAuthority r(catalogue, std::move(remote), {}, {});
  EXPECT_TRUE(r.check("plugin:window|title", "main", "main", CallOrigin{OriginKind::Remote, "https://ok.example/a"}));
  EXPECT_FALSE(r.check("plugin:window|title", "main", "main", CallOrigin{OriginKind::Remote, "https://no.example/"}));
  // A remote grant does not extend to local pages, even for the same window and command.
  EXPECT_FALSE(r.check("plugin:window|title", "main", "main", kLocal));

  EXPECT_THROW(resolve_access(catalogue, {Capability{.identifier = "c", .windows = {"x"},
                                                     .permissions = {{"dialog:allow-nothing", {}}}}}),
               std::logic_error);
}

}  // namespace
}  // namespace lorvix::config
