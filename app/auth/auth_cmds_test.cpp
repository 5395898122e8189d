// The session commands through the command registry against the identity
// fake: results and errors as the interface gets them, the refresh rules
// (rotation, missing parts kept, a sign-in while the refresh waits, a failed
// write), sign-out with its avatar folder, and the update check both ways.
#include "app/auth/auth_cmds.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/auth/avatar.hpp"
#include "app/auth/shell_hooks.hpp"
#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/auth/token_store.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::commands::auth_cmds {
namespace {

using auth::testing::Endpoint;
using auth::testing::Fault;
using auth::testing::IdentityFake;
using auth::testing::RefreshAnswer;
using auth::testing::ScriptedKeychain;
using nlohmann::json;
namespace fs = std::filesystem;

// Answers the inspection with a set value. Without one it throws, which lets a test see a blocking
// step end abnormally.
struct FixedPlatform final : update_migration::Platform {
  std::optional<update_migration::Signature> answer;
  update_migration::Signature inspect_running_build() override {
    if (!answer) throw std::runtime_error("inspection crashed");
    return *answer;
  }
};

// Runs commands by name through a real registry, with the keychain, identity service and update
// platform replaced by fakes that the tests steer.
class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_auth_commands(registry);
    manage_auth_states(states);
    // Needs manage_auth_states to have run, since the pointer that find returns is used unchecked.
    states.find<update_migration::State>()->platform = platform;
    states.emplace<auth::ShellHooks>(auth::ShellHooks{
        .show_main_window = nullptr, .app_cache_dir = [this]() -> Result<fs::path> { return cache.path(); }});
  }

  // Passes an empty argument object, so it suits commands that take nothing from the interface.
  Result<Reply, Failure> invoke(std::string_view name) { return registry.invoke(name, json::object(), app); }
  json ok(std::string_view name) {
    auto r = invoke(name);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().payload().dump());
    // A failed call gives the string "failed", which equals neither the null nor the booleans the
    // tests expect. Conversion to json sorts the keys, so tests of key order dump the reply
    // itself.
    return r ? json(*r) : json("failed");
  }
  json err(std::string_view name) {
    auto r = invoke(name);
    EXPECT_FALSE(r) << name << " answered " << (r ? r->dump() : "");
    // An unexpected answer gives null, so a following comparison with an error object fails as
    // well.
    return r ? json() : r.error().payload();
  }
  // A finished sign-in of the fake's user in the keychain.
  auth::testing::TokenSet signed_in() {
    auto set = idp.issue_session(idp.user());
    // Writes the entries directly, without going through a sign-in.
    scope.store({set.access_token, set.refresh_token, set.id_token});
    return set;
  }
  oauth::LoginState& login() { return *states.find<oauth::LoginState>(); }

  // Members are built in this order and destroyed in reverse: the scope needs the keychain, and
  // `app` refers to `states`, so both must come after what they use.
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  auth::testing::AccountScope scope{keychain};
  IdentityFake idp;
  std::shared_ptr<FixedPlatform> platform = std::make_shared<FixedPlatform>();
  test_support::TempDir cache;
  StateRegistry states;
  AppHandle app{states, nullptr};
  Registry registry;
};

// The message key is the same for the session and the storage errors, so tests tell them apart by
// code and detail.
json command_error(std::string code, std::string detail) {
  return json{{"kind", "command"}, {"code", code}, {"messageKey", "errors.cmd.io"}, {"context", nullptr},
              {"detail", detail}};
}

TEST_F(SessionCommands, NothingStored) {
  EXPECT_EQ(ok("auth_get_session"), nullptr);
  EXPECT_EQ(ok("auth_get_avatar"), nullptr);
  EXPECT_EQ(err("auth_refresh_session"), command_error("E-CMD-LOGIN-NO-SESSION", "尚未登录，无法刷新"));
  // Signing out with nothing stored is a success.
  EXPECT_EQ(ok("auth_logout"), nullptr);
}

TEST_F(SessionCommands, SessionIsTheVerifiedIdentityWithNullsAndInOrder) {
  idp.set_user({.sub = "u-9", .email = "a@b.c", .name = std::nullopt, .picture = std::nullopt});
  signed_in();
  auto r = invoke("auth_get_session");
  ASSERT_TRUE(r);
  // Compared as text because the order of the keys matters; absent claims are written as null.
  EXPECT_EQ(r->dump(), R"({"sub":"u-9","email":"a@b.c","name":null,"picture":null})");
  // A stored token that no longer verifies is the sign-in error; it stays stored.
  scope.store({"a", std::nullopt, "not-a-jwt"});
  json e = err("auth_get_session");
  EXPECT_EQ(e["kind"], "external");
  EXPECT_EQ(e["code"], "E-EXT-LOGTO-PARSE");
  EXPECT_EQ(scope.entry("id"), "not-a-jwt");
}

TEST_F(SessionCommands, RefreshRotatesAndKeepsWhatTheAnswerLacks) {
  const auto first = signed_in();
  EXPECT_EQ(ok("auth_refresh_session"), nullptr);
  const auto rotated = scope.entry("refresh");
  // Must hold before the value is dereferenced below.
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, first.refresh_token);
  EXPECT_NE(scope.entry("access"), first.access_token);
  // The grant asked for the cloud API's resource.
  EXPECT_TRUE(idp.requests().back().body.ends_with("resource=https%3A%2F%2Fapi.lorvix.app"));

  // From here the answers carry neither a refresh token nor an identity token, and the stored ones
  // must stay rather than be emptied.
  idp.set_refresh_answer(RefreshAnswer::omit);
  idp.set_id_token_on_refresh(false);
  const auto id_before = scope.entry("id");
  EXPECT_EQ(ok("auth_refresh_session"), nullptr);
  EXPECT_EQ(scope.entry("refresh"), rotated);
  EXPECT_EQ(scope.entry("id"), id_before);

  // A refused grant changes nothing.
  idp.revoke_refresh_token(*rotated);
  json e = err("auth_refresh_session");
  EXPECT_EQ(e["code"], "E-EXT-LOGTO-401");
  EXPECT_EQ(e["detail"], "登录凭证无效或已过期，请重新登录（error=invalid_grant）");
  // The refused grant returns before the store is written, so even the refused token stays.
  EXPECT_EQ(scope.entry("refresh"), rotated);
}

TEST_F(SessionCommands, ASignInWhileTheRefreshWaitsWins) {
  signed_in();
  // Keeps the token request unanswered until release_held, which holds the refresh between reading
  // its token and writing the answer.
  idp.fault(Endpoint::token, Fault::held());
  // Runs on its own thread, because the call cannot finish before this test releases the answer.
  auto refreshing = std::async(std::launch::async, [&] { return invoke("auth_refresh_session"); });
  while (idp.count(Endpoint::token) == 0) std::this_thread::yield();
  // A sign-in starts and completes meanwhile (the refresh lock is not the sign-in's).
  const std::uint64_t started = auth::begin_sign_in();
  // Would wait for good if a sign-in took the refresh lock, since that refresh is still held.
  ASSERT_EQ(*auth::complete_sign_in(started, {"new-a", "new-r", "new-i"}), true);
  idp.release_held();
  auto r = refreshing.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), command_error("E-CMD-LOGIN-NO-SESSION", "登录会话已变化，已丢弃过期刷新结果"));
  // The identity service did answer the older refresh, but the guarded write turned its tokens
  // away.
  EXPECT_EQ(scope.entry("refresh"), "new-r");
  EXPECT_EQ(scope.entry("access"), "new-a");
}

TEST_F(SessionCommands, AFailedWriteFailsClosedAndTheSessionIsGone) {
  signed_in();
  // The grant itself succeeds; the failure comes while the new tokens are being written.
  keychain->fail(ScriptedKeychain::Op::set, "access", "keyring locked");
  json e = err("auth_refresh_session");
  EXPECT_EQ(e, command_error("E-CMD-IO", "写入刷新后的登录凭据失败，已清除本机会话：keyring locked；已使本机会话失效"));
  EXPECT_EQ(ok("auth_get_session"), nullptr);
  // The guarded read itself refuses now, so the code is E-CMD-IO and not the one for a session
  // that was never there.
  EXPECT_EQ(err("auth_refresh_session"), command_error("E-CMD-IO", "登录会话已变化"));
}

TEST_F(SessionCommands, LogoutClearsThePendingSignInTokensAndAvatarFolder) {
  signed_in();
  test_support::write_bytes(cache / "avatar" / "x.png", "png");
  // Stands for a sign-in begun but not finished, which sign-out must drop along with the tokens.
  login().insert(oauth::ProviderId::Logto, {"v", "s", std::chrono::steady_clock::now(), 1});
  EXPECT_EQ(ok("auth_logout"), nullptr);
  EXPECT_FALSE(fs::exists(cache / "avatar"));
  EXPECT_FALSE(login().get(oauth::ProviderId::Logto));
  EXPECT_FALSE(scope.entry("access") || scope.entry("refresh") || scope.entry("id"));
  EXPECT_EQ(ok("auth_get_session"), nullptr);
  EXPECT_EQ(err("auth_refresh_session"), command_error("E-CMD-IO", "登录会话已变化"));
}

TEST_F(SessionCommands, AFailedLogoutStillSignsOutAndKeepsTheAvatarFolder) {
  signed_in();
  test_support::write_bytes(cache / "avatar" / "x.png", "png");
  login().insert(oauth::ProviderId::Logto, {"v", "s", std::chrono::steady_clock::now(), 1});
  // One entry of the three cannot be deleted, which makes clear_all report a failure.
  keychain->fail(ScriptedKeychain::Op::del, "refresh", "busy");
  EXPECT_EQ(err("auth_logout"), command_error("E-CMD-IO", "清除登录凭据失败：refresh: busy"));
  // The folder is removed after a successful clearing, so the picture is still there.
  EXPECT_TRUE(fs::exists(cache / "avatar" / "x.png"));
  // The handler clears this before it starts on the tokens, so their failure does not matter to
  // it.
  EXPECT_FALSE(login().get(oauth::ProviderId::Logto));
  EXPECT_EQ(ok("auth_get_session"), nullptr);  // though an entry stayed behind
  EXPECT_TRUE(scope.entry("refresh"));
}

TEST_F(SessionCommands, UpdatePreparationBothWays) {
  using update_migration::Signature;
  signed_in();
  login().insert(oauth::ProviderId::Logto, {"v", "s", std::chrono::steady_clock::now(), 1});
  platform->answer = Signature::credentials_reachable;  // what Linux answers
  // False tells that nothing was cleared: the pending sign-in and the session both remain, as the
  // next two checks show.
  EXPECT_EQ(ok("auth_prepare_for_update"), false);
  EXPECT_TRUE(login().get(oauth::ProviderId::Logto));
  EXPECT_NE(ok("auth_get_session"), nullptr);

  keychain->fail(ScriptedKeychain::Op::del, "id", "busy");
  platform->answer = Signature::no_team_identifier;
  EXPECT_EQ(err("auth_prepare_for_update"), command_error("E-CMD-IO", "清除登录凭据失败：id: busy"));
  EXPECT_TRUE(login().get(oauth::ProviderId::Logto));  // kept when clearing failed
  // Lifts the scripted failure so that the rounds below can delete the entry.
  keychain->fail(ScriptedKeychain::Op::del, "id", std::nullopt);

  // Each of these answers has to lead to clearing, including the two where the inspection itself
  // could not be carried out.
  for (Signature s : {Signature::no_team_identifier, Signature::tool_not_runnable, Signature::executable_unknown}) {
    signed_in();
    // The cleared mark hides a stored token. Left over from the round before, it would make the
    // session read as none whatever this round did.
    auth::testing::reset_cleared_mark();
    platform->answer = s;
    EXPECT_EQ(ok("auth_prepare_for_update"), true);
    EXPECT_FALSE(login().get(oauth::ProviderId::Logto));
    EXPECT_FALSE(scope.entry("refresh"));
    EXPECT_EQ(ok("auth_get_session"), nullptr);
  }
  platform->answer.reset();  // the blocking step ends abnormally
  json e = err("auth_prepare_for_update");
  EXPECT_EQ(e["code"], "E-CMD-IO");
  // The text is made of the step's label, the notice of an abnormal end and the exception's own
  // words.
  EXPECT_EQ(e["detail"], "准备更新凭据迁移后台任务异常终止：inspection crashed");
}

TEST_F(SessionCommands, CloudApiEnvironmentKeysInOrder) {
  ::setenv("LORVIX_CLOUD_API_BASE", " http://127.0.0.1:8443/x ", 1);
  auto r = invoke("cloud_api_environment");
  ASSERT_TRUE(r);
  // Spaces around the value and the path are dropped; a port that is not the scheme's default
  // stays.
  EXPECT_EQ(r->dump(), R"({"environment":"override","base_host":"127.0.0.1:8443"})");
  ::setenv("LORVIX_CLOUD_API_BASE", "not a url", 1);
  // A value that does not parse as a URL is shown as it is.
  EXPECT_EQ(invoke("cloud_api_environment")->dump(), R"({"environment":"override","base_host":"not a url"})");
  ::setenv("LORVIX_CLOUD_API_BASE", "https://api.example.com:443/", 1);
  // 443 is the default port for https, so it disappears from the host.
  EXPECT_EQ(invoke("cloud_api_environment")->dump(), R"({"environment":"override","base_host":"api.example.com"})");
  ::unsetenv("LORVIX_CLOUD_API_BASE");
  const json env = *invoke("cloud_api_environment");
  // Without the override the answer may be either environment, so both are accepted.
  EXPECT_TRUE(env["environment"] == "production" || env["environment"] == "staging");
}

}  // namespace
}  // namespace lorvix::commands::auth_cmds
