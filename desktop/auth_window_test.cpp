// A whole sign-in in the real window under a private X display: the page
// starts it, a fake xdg-open records the authorization URL, the identity
// fake approves, a second launch carries the callback URL to the first,
// which completes the sign-in and tells its page; the test keyring then
// holds the three entries, and signing out removes them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/auth/cloud_api.hpp"
#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/auth/testing/secret_tool.hpp"
#include "tests/support/budgets.hpp"
#include "tests/support/desktop_launch.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/window_test.hpp"

namespace lorvix::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::wait_until;
using test_support::page_ms;
namespace budget = test_support::budget;

const fs::path kProgram = LORVIX_LOCAL_BIN;
constexpr const char* kService = "app.lorvix.local";  // the token store's, as the program has it

using test_support::js;

// The test and the first program take turns through two files: the program's step 3 creates
// signed-in, the test then reads the keyring, and the test's checked file lets step 4 go on.
TEST(AuthWindow, SignInThroughTheBrowserAndASecondLaunch) {
  // A machine without a secret service skips the test, unless LORVIX_KEYRING_REQUIRED is set,
  // which turns the same condition into a failure so that a skip cannot go unnoticed there.
  if (auto missing = auth::testing::secret_service_missing()) {
    if (std::getenv("LORVIX_KEYRING_REQUIRED")) FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  test_support::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  test_support::DesktopUser user;
  auth::testing::IdentityFake idp;
  idp.set_user({.sub = "teacher-9", .email = "zhao@example.com", .name = "赵老师", .picture = std::nullopt});

  const fs::path root = user.dir() / "idp-root.pem";
  std::ofstream(root) << idp.root_pem();
  const fs::path bin = user.dir() / "bin";
  const fs::path opened = user.dir() / "opened.txt";
  fs::create_directories(bin);
  // The script appends its first argument and a newline to opened.txt. The stream is a temporary,
  // so the script is written and closed before it is made executable.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The test's bin directory comes first, so a lookup of xdg-open by name finds the script ahead
  // of an installed one.
  const std::vector<std::string> env = {"PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin"};
  const fs::path signed_in = user.dir() / "signed-in", checked = user.dir() / "checked";

  // Results come back by position, r[i] for steps[i], so a step added in the middle shifts the
  // checks below. Step 1 listens before it starts the sign-in, so the result event cannot slip
  // past the page.
  const json steps = json::array({
      json{{"route_tls", {{"base", std::string(cloud_api::kIdentityOrigin)}, {"port", idp.port()}, {"root", root.string()}}}},
      js("const b = window.__LORVIX_BRIDGE__; window.__login = null;"
         "await b.listen('auth://login-result', e => { window.__login = e.payload; });"
         "try { return {ok: await b.invoke('auth_start_login')}; } catch (e) { return {err: e}; }"),
      js("const end = Date.now() + " + page_ms(budget::kWindowStart) + ";"
         "while (!window.__login && Date.now() < end) await new Promise(r => setTimeout(r, 50));"
         "return {event: window.__login, nonce: await window.__LORVIX_BRIDGE__.invoke('event_nonce')};"),
      json{{"mark", signed_in.string()}},
      json{{"until_file", {checked.string(), std::chrono::milliseconds(budget::kServerStart).count()}}},
      json{{"invoke", {{"cmd", "auth_get_session"}}}},
      json{{"invoke", {{"cmd", "auth_logout"}}}},
      json{{"invoke", {{"cmd", "auth_get_session"}}}},
  });
  test_support::DesktopLaunch first(kProgram, user, x.display(), steps, {}, "first", env);

  // The browser's part: the page's sign-in opened the authorization URL.
  ASSERT_TRUE(wait_until([&] { return !test_support::read_text_or_empty(opened).empty(); }, budget::kWindowStart)) << first.err();
  std::string url = test_support::read_text_or_empty(opened);
  // Drops the newline the script's printf adds; the wait above has made sure the text is not
  // empty, which pop_back needs.
  url.pop_back();
  ASSERT_TRUE(url.starts_with(std::string(cloud_api::kIdentityOrigin) + "/oidc/auth?")) << url;
  auto callback = idp.browse(url);
  ASSERT_TRUE(callback) << callback.error();
  ASSERT_TRUE(callback->starts_with("lorvix://callback?code=")) << *callback;

  // This launch has no steps of its own: it gets the callback URL as its argument and must exit
  // with 0 while the first one is still running.
  test_support::DesktopLaunch second(kProgram, user, x.display(), json::array(), {*callback}, "second", env);
  EXPECT_EQ(second.process().wait_for(budget::kProcessExit), 0) << second.err();

  // The mark step runs after step 2 has stopped waiting for the login event, so the lookups below
  // don't race the sign-in.
  ASSERT_TRUE(wait_until([&] { return fs::exists(signed_in); }, budget::kWindowStart)) << first.err();
  std::vector<std::optional<std::string>> stored;
  for (const char* account : {"access", "refresh", "id"}) stored.push_back(auth::testing::secret_tool_lookup(kService, account));
  // Releases the until_file step. It has to follow the lookups, because step 6 signs out and
  // removes the entries they read.
  std::ofstream(checked) << "";

  ASSERT_TRUE(first.reported()) << first.err();
  EXPECT_EQ(first.process().wait_for(budget::kProcessExit), 0) << first.err();
  const json r = first.report();
  // Checked before the indexing below, since reading past the end of a const JSON array is
  // undefined.
  ASSERT_EQ(r.size(), steps.size()) << r.dump() << first.err();
  EXPECT_EQ(r[0], nullptr) << r[0];
  EXPECT_EQ(r[1], (json{{"ok", nullptr}})) << r[1];
  const json& event = r[2]["event"];
  EXPECT_EQ(event["status"], "success") << r[2] << first.err();
  EXPECT_EQ(event["session"], (json{{"sub", "teacher-9"}, {"email", "zhao@example.com"}, {"name", "赵老师"}, {"picture", nullptr}}));
  // The event carries the same nonce the page gets by asking for it.
  EXPECT_EQ(event["__nonce"], r[2]["nonce"]);
  for (const auto& s : stored) EXPECT_TRUE(s && !s->empty());
  EXPECT_EQ(r[5]["ok"]["sub"], "teacher-9") << r[5];
  EXPECT_EQ(r[6], (json{{"ok", nullptr}})) << r[6];
  EXPECT_EQ(r[7], (json{{"ok", nullptr}})) << r[7];
  for (const char* account : {"access", "refresh", "id"})
    EXPECT_FALSE(auth::testing::secret_tool_lookup(kService, account)) << account;
  // The code exchange reached the fake over TLS, and no code or token is in the log.
  EXPECT_EQ(idp.count(auth::testing::Endpoint::token), 1u);
  const std::string code = callback->substr(std::string_view("lorvix://callback?code=").size(),
                                            callback->find('&') - std::string_view("lorvix://callback?code=").size());
  EXPECT_EQ(first.err().find(code), std::string::npos);
  // A missing entry is replaced by a control byte, because searching for an empty string would
  // succeed at position 0 and fail the check for the wrong reason.
  for (const auto& s : stored) EXPECT_EQ(first.err().find(s.value_or("\x01")), std::string::npos);
}

}  // namespace
}  // namespace lorvix::desktop
