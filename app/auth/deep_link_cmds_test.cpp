// Sign-in start, the router and the callback against the identity fake:
// the authorization URL's bytes and PKCE, the page commands, a whole sign-in
// through the fake's browser step, the callback failure table (a refused
// callback keeps the pending sign-in and the old tokens), replay, a
// sign-out during the exchange, and what the router hands on.
#include "app/auth/deep_link_cmds.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "app/auth/cloud_api.hpp"
#include "app/auth/shell_hooks.hpp"
#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/auth/token_store.hpp"
#include "app/base/os/clock.hpp"
#include "app/commands/event_auth.hpp"
#include "app/commands/recording_sink.hpp"
#include "app/logging/sink.hpp"
#include "app/sync_shared/token.hpp"
#include "core/base/base64.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/recording_opener.hpp"

namespace lorvix::commands::deep_link_cmds {
namespace {

using auth::testing::Endpoint;
using auth::testing::Fault;
using auth::testing::IdentityFake;
using auth::testing::ScriptedKeychain;
using oauth::LogtoError;
using Kind = LogtoError::Kind;
using namespace std::chrono_literals;

using test_support::RecordingOpener;

// login is a plain member of the fixture. Tests that need it in a StateRegistry lend it out
// through a shared_ptr that does not own it.
class SignIn : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedKeychain> keychain = std::make_shared<ScriptedKeychain>();
  auth::testing::AccountScope scope{keychain};
  IdentityFake idp;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  url_opener::State opener_state{opener};
  oauth::LoginState login;

  // Starts a sign-in; the URL the browser was sent to.
  std::string start() {
    auto r = auth_start_login(login, opener_state);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    // Needs an opener that succeeds. A test with a failing one calls auth_start_login itself and
    // reads the address from the error.
    return opener->opened.back();
  }
  // Dereferences the result unchecked, so the text must be a valid URL.
  url::Url parsed(const std::string& text) { return *url::parse(text); }
  // A sign-in started and approved by the fake: the callback URL.
  url::Url approved() { return parsed(idp.browse(start()).value()); }
};

TEST_F(SignIn, StartRecordsThePendingSignInAndOpensTheAuthorizationUrl) {
  // Put in under the present epoch, so the start below has a cached token to drop.
  cloud_sync::token::TokenCache::instance().put("sync", UINT64_MAX, auth::current_session_epoch());
  const std::uint64_t before = auth::current_session_epoch();
  const std::string url = start();
  auto pending = login.get(oauth::ProviderId::Logto);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->session_epoch, before + 1);
  EXPECT_EQ(auth::current_session_epoch(), before + 1);
  EXPECT_FALSE(cloud_sync::token::TokenCache::instance().get(0, before + 1));  // the sync token dropped
  // Unpadded Base64url carries 6 bits a character: 32 bytes are 256 bits and need 43 characters,
  // 16 bytes are 128 bits and need 22.
  ASSERT_EQ(pending->code_verifier.size(), 43u);
  ASSERT_EQ(pending->state.size(), 22u);
  const std::regex url_alphabet("[A-Za-z0-9_-]+");
  EXPECT_TRUE(std::regex_match(pending->code_verifier, url_alphabet));
  EXPECT_TRUE(std::regex_match(pending->state, url_alphabet));
  // Recomputed from the recorded verifier, so the comparison below proves that the address and the
  // pending entry belong together.
  const std::string challenge = base64::encode_url(sha256::raw(pending->code_verifier));
  EXPECT_EQ(challenge.size(), 43u);
  // The whole address is compared, which fixes the parameter order, the encoding and both resource
  // values, not just their presence.
  EXPECT_EQ(url, std::string(cloud_api::kIdentityOrigin) + "/oidc/auth?client_id=" + std::string(cloud_api::kClientId) +
                     "&redirect_uri=lorvix%3A%2F%2Fcallback&response_type=code"
                     "&scope=openid%20profile%20email%20offline_access"
                     "&resource=https%3A%2F%2Fapi.lorvix.app&resource=https%3A%2F%2Fsync.lorvix.app"
                     "&prompt=consent&code_challenge=" +
                     challenge + "&code_challenge_method=S256&state=" + pending->state);

  // A second start replaces the first.
  const auto first = *pending;
  start();
  // One entry is kept for the provider, so a callback of the first attempt no longer matches.
  EXPECT_NE(login.get(oauth::ProviderId::Logto)->state, first.state);
}

// A browser that did not open: the failure names the address, and the
// sign-in it carries completes when the teacher opens it by hand.
TEST_F(SignIn, AnOpenerFailureHandsTheAddressOverAndKeepsItsAttempt) {
  opener->failure = "no browser";
  const std::uint64_t before = auth::current_session_epoch();
  auto r = auth_start_login(login, opener_state);
  ASSERT_FALSE(r);
  const auto pending = login.get(oauth::ProviderId::Logto);
  // The entry outlives the failed open; without it the address in the error would lead to a
  // callback that nothing accepts.
  ASSERT_TRUE(pending);
  const nlohmann::json failure = r.error().to_json();
  EXPECT_EQ(failure["code"], "E-CMD-LOGIN-OPEN");
  EXPECT_EQ(failure["detail"], "打开系统浏览器失败：no browser");
  // The address comes from the error's context, since that is where the interface gets it from.
  const std::string address = failure["context"]["url"];
  EXPECT_NE(address.find("&state=" + pending->state), std::string::npos) << address;
  // The epoch moves once for the attempt, whether the browser opened or not.
  EXPECT_EQ(auth::current_session_epoch(), before + 1);

  // Plays the opening by hand: the fake browses the address from the error, and its callback meets
  // the entry that was kept.
  auto session = complete_login(&login, parsed(idp.browse(address).value()));
  ASSERT_TRUE(session) << session.error().to_string();
}

TEST_F(SignIn, PageCommands) {
  const std::string web(cloud_api::kWebOrigin);
  ASSERT_TRUE(open_doc_url("privacy", opener_state));
  ASSERT_TRUE(open_doc_url("help", opener_state));
  ASSERT_TRUE(open_account_url("profile", opener_state));
  EXPECT_EQ(opener->opened, (std::vector<std::string>{web + "/privacy", web + "/help", web + "/account?section=profile"}));
  struct Case {
    Result<void, AppError> r;
    std::string code, detail;
  };
  // Set before the table because the commands run while the array is being built. The first two
  // cases would show "boom" if an unknown action reached the opener.
  opener->failure = "boom";
  const Case cases[] = {
      {open_doc_url("Help", opener_state), "E-CMD-DOC-URL", "未知文档链接 action：Help"},
      {open_account_url("Profile", opener_state), "E-CMD-ACCOUNT-URL", "未知账户链接 action：Profile"},
      {open_doc_url("help", opener_state), "E-CMD-DOC-URL", "打开文档页面失败：boom"},
      {open_account_url("profile", opener_state), "E-CMD-ACCOUNT-URL", "打开账户页面失败：boom"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r);
    EXPECT_EQ(c.r.error().code(), c.code);
    EXPECT_EQ(c.r.error().as<error::Command>()->detail, c.detail);
  }
}

TEST_F(SignIn, ACallbackCompletesTheSignInAndTellsTheMainWindow) {
  // Email and picture are left out to show that they reach the payload as null and are not
  // dropped.
  idp.set_user({.sub = "u-7", .email = std::nullopt, .name = "张老师", .picture = std::nullopt});
  // An older set with known values makes the replacement visible further down.
  scope.store({"old-a", "old-r", "old-i"});
  StateRegistry states;
  // The deleter does nothing, because login belongs to the fixture and must not be freed by the
  // registry.
  states.manage(std::shared_ptr<oauth::LoginState>(&login, [](oauth::LoginState*) {}));
  auto sink = std::make_shared<lorvix::testing::RecordingSink>();
  const AppHandle app{states, sink};

  const url::Url callback = approved();
  handle_login_callback_urls(app, callback);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "auth://login-result");
  const auto& payload = events[0].payload;
  EXPECT_EQ(payload["status"], "success") << payload.dump();
  EXPECT_EQ(payload["session"], (nlohmann::json{{"sub", "u-7"}, {"email", nullptr}, {"name", "张老师"}, {"picture", nullptr}}));
  // The event type has no nonce field; it is added on sending, so it is compared with the
  // session's nonce.
  EXPECT_EQ(payload["__nonce"], *event_auth::session_nonce());
  // The new set replaced the old one; the pending sign-in is consumed.
  EXPECT_TRUE(scope.entry("access") && *scope.entry("access") != "old-a");
  EXPECT_TRUE(scope.entry("refresh") && *scope.entry("refresh") != "old-r");
  EXPECT_TRUE(scope.entry("id") && *scope.entry("id") != "old-i");
  // Completing a sign-in also leaves the cleared mark unset; with the mark set, stored tokens
  // would count as signed out.
  EXPECT_FALSE(auth::CREDENTIALS_CLEARED.load());
  EXPECT_FALSE(login.get(oauth::ProviderId::Logto));
  // The code exchange the fake received.
  std::string token_body;
  // No early exit, so the last token request is the one kept.
  for (const auto& r : idp.requests())
    if (r.endpoint == Endpoint::token) token_body = r.body;
  auto form = url::form_pairs(token_body);
  // Six fields mean a single resource: the sync resource appears in the authorization address but
  // not in the exchange.
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"redirect_uri", "lorvix://callback"}));
  EXPECT_EQ(form[3].first, "code_verifier");
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"resource", std::string(cloud_api::kProductionOrigin)}));

  // Replaying the same callback: the pending sign-in is gone.
  const auto tokens = scope.entry("refresh");
  handle_login_callback_urls(app, callback);
  events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload["status"], "error");
  // The first run took the entry, so the same state no longer matches and the replay ends before
  // any exchange.
  EXPECT_EQ(events[1].payload["error"]["code"], "E-EXT-LOGTO-STATE");
  EXPECT_EQ(events[1].payload["error"]["messageKey"], "errors.logto.ext_logto_state");
  EXPECT_EQ(events[1].payload["error"]["provider"], "logto");
  EXPECT_TRUE(events[1].payload.contains("__nonce"));
  EXPECT_EQ(scope.entry("refresh"), tokens);
}

TEST_F(SignIn, RefusedCallbacksKeepThePendingSignInAndTheOldTokens) {
  scope.store({"old-a", "old-r", "old-i"});
  const url::Url good = approved();
  // Read while the entry is pending; the table builds its URLs from this real state and the real
  // code, so each case is wrong in one chosen way.
  const std::string state = login.get(oauth::ProviderId::Logto)->state;
  // The query starts with "code=", which is 5 characters. In "code=abc&state=x" the & is at 8, so
  // 8 - 5 = 3 characters are taken: "abc".
  const std::string code = good.query->substr(5, good.query->find('&') - 5);
  struct Case {
    std::string url;
    Kind kind;
    std::string shown;
  };
  // The second case carries a valid code and state, yet the error parameter wins. In the seventh
  // the right state comes first, but the last one counts. In the eighth the trailing + decodes to
  // a space, so the state differs by one character.
  const Case cases[] = {
      {"lorvix://other?code=1&state=" + state, Kind::Callback, "登录回调数据异常：非 Logto 登录回调 URL：lorvix://other?code=1&state=" + state},
      {"lorvix://callback?error=access_denied&code=" + code + "&state=" + state, Kind::Cancelled, "已取消登录"},
      {"lorvix://callback?error=server_error", Kind::Callback, "登录回调数据异常：Logto 返回 error=server_error"},
      {"lorvix://callback", Kind::Callback, "登录回调数据异常：回调 URL 缺 code 参数"},
      {"lorvix://callback?code=" + code, Kind::Callback, "登录回调数据异常：回调 URL 缺 state 参数"},
      {"lorvix://callback?code=" + code + "&state=wrong", Kind::State, "登录回调校验失败，请重新发起登录"},
      {"lorvix://callback?code=" + code + "&state=" + state + "&state=other", Kind::State, "登录回调校验失败，请重新发起登录"},
      {"lorvix://callback?code=" + code + "&state=" + state + "+", Kind::State, "登录回调校验失败，请重新发起登录"},
  };
  for (const auto& c : cases) {
    auto r = complete_login(&login, parsed(c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url;
    EXPECT_EQ(r.error().display_zh(), c.shown) << c.url;
    // The entry must survive each refusal; that is also why one start serves the whole table.
    EXPECT_TRUE(login.get(oauth::ProviderId::Logto)) << c.url;
  }
  EXPECT_EQ(scope.entry("refresh"), "old-r");
  // None of the refused callbacks got as far as the token endpoint, so the code is still unused
  // for the sign-in below.
  EXPECT_EQ(idp.count(Endpoint::token), 0u);
  // The right callback still succeeds; a repeated state counts by its last value,
  // an escaped name by its decoded one.
  auto r = complete_login(&login, parsed("lorvix://callback?state=wrong&%63ode=" + code + "&&state=" + state));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NE(scope.entry("refresh"), "old-r");
}

TEST_F(SignIn, ACancelledSignInAtTheServiceIsCancelledHere) {
  // deny_next applies to the next visit of the browser, so it has to come before approved(), which
  // here returns a refusal.
  idp.deny_next();
  const url::Url callback = approved();
  EXPECT_TRUE(callback.query->starts_with("error=access_denied&state=")) << callback.href;
  auto r = complete_login(&login, callback);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
  // The cancellation returns before the entry is looked up, so the attempt stays open.
  EXPECT_TRUE(login.get(oauth::ProviderId::Logto));
}

TEST_F(SignIn, ThePendingSignInLastsExactly600Seconds) {
  // Has to exist before the sign-in starts, because the pending entry records the monotonic time
  // and its age is measured against the same clock.
  os::testing::ManualClock clock;
  url::Url callback = approved();
  // One nanosecond past the limit is too late, while exactly 600 s, tried below, is still
  // accepted: the limit is inclusive.
  clock.advance(600s + 1ns);
  auto late = complete_login(&login, callback);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::State);

  // A fresh sign-in, recorded at the clock's advanced time, so its age starts from zero again.
  callback = approved();
  clock.advance(600s);
  auto in_time = complete_login(&login, callback);
  EXPECT_TRUE(in_time) << in_time.error().to_string();
}

TEST_F(SignIn, ExchangeAndVerificationFailuresConsumeThePendingSignIn) {
  struct Case {
    Fault fault;
    Kind kind;
    std::string detail;
  };
  // One failure for each step after the entry is taken: the exchange is refused, the answer lacks
  // an identity token, and the identity token cannot be decoded.
  const Case cases[] = {
      {Fault::answer(400, R"({"error":"invalid_grant"})"), Kind::Unauthorized, ""},
      {Fault::answer(200, R"({"access_token":"a","refresh_token":"r"})"), Kind::Parse, "token 响应缺 id_token"},
      {Fault::answer(200, R"({"access_token":"a","id_token":"x.y.z"})"), Kind::Parse, "id_token header 解析失败："},
  };
  for (const auto& c : cases) {
    // Every round needs a sign-in of its own, because the one before was consumed by its failure.
    const url::Url callback = approved();
    idp.fault(Endpoint::token, c.fault);
    auto r = complete_login(&login, callback);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // A prefix check: the empty text of the first case accepts any detail, and the third leaves
    // the decoder's own words open.
    EXPECT_TRUE(r.error().detail.starts_with(c.detail)) << r.error().detail;
    EXPECT_FALSE(login.get(oauth::ProviderId::Logto));
    // In the last two cases an access token did arrive, but it must not be stored unless the
    // identity token passes.
    EXPECT_FALSE(scope.entry("access"));
  }
}

TEST_F(SignIn, ASignOutDuringTheExchangeEndsItWithoutTokens) {
  const url::Url callback = approved();
  // Holds the token answer back, so the sign-out falls between the taking of the entry and the
  // swap.
  idp.fault(Endpoint::token, Fault::held());
  // Runs on another thread because it blocks in the exchange. The loop below waits until the
  // request has arrived, since an earlier sign-out would not test this interval.
  auto completing = std::async(std::launch::async, [&] { return complete_login(&login, callback); });
  while (idp.count(Endpoint::token) == 0) std::this_thread::yield();
  ASSERT_TRUE(auth::clear_all());
  // Must come before completing.get(), which would otherwise wait for an answer that is still held
  // back.
  idp.release_held();
  auto r = completing.get();
  ASSERT_FALSE(r);
  // The state in the callback was right; this comes from the swap, which finds that the epoch has
  // moved on and keeps nothing.
  EXPECT_EQ(r.error().kind, Kind::State);
  EXPECT_FALSE(scope.entry("access") || scope.entry("refresh") || scope.entry("id"));
}

TEST_F(SignIn, AStorageFailureSignsOut) {
  // Fails in the middle of a set, at the refresh token, to show that no partial set is left
  // behind.
  keychain->fail(ScriptedKeychain::Op::set, "refresh", "keyring locked");
  auto r = complete_login(&login, approved());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Unknown);
  EXPECT_EQ(r.error().display_zh(), "未知登录错误：写入刷新后的登录凭据失败，已清除本机会话：keyring locked");
  // After a failed write the local session is cleared altogether, so the mark is set and the
  // access token is gone as well.
  EXPECT_TRUE(auth::CREDENTIALS_CLEARED.load());
  EXPECT_FALSE(scope.entry("access"));
}

TEST_F(SignIn, TheRouterShowsMainAndHandsOnlyTheFirstCallbackOn) {
  StateRegistry states;
  states.manage(std::shared_ptr<oauth::LoginState>(&login, [](oauth::LoginState*) {}));
  int shown = 0;
  states.emplace<auth::ShellHooks>(auth::ShellHooks{.show_main_window = [&] { ++shown; }, .app_cache_dir = nullptr});
  auto sink = std::make_shared<lorvix::testing::RecordingSink>();
  const AppHandle app{states, sink};
  const url::Url first = approved();
  // An unrelated page, the real callback and a second callback. Had the second one been handed on,
  // it would have added an error event to the one success expected below.
  route_deep_link_urls(app, {parsed("https://example.com/page"), first,
                             parsed("lorvix://callback?code=other&state=other")});
  // An empty list still shows the window, which is the second of the three calls counted below.
  route_deep_link_urls(app, {});
  // The host is callbacks, not callback: a longer name that merely begins the same is no sign-in
  // callback.
  route_deep_link_urls(app, {parsed("lorvix://callbacks?code=1")});
  // Also makes the check below reliable: the router does not wait for its task, so reading the
  // events earlier could miss one.
  ensure_runtime(states).shutdown();  // the handed-on callbacks have run
  EXPECT_EQ(shown, 3);
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["status"], "success") << events[0].payload.dump();
}

TEST_F(SignIn, NoLogLineCarriesATokenCodeOrVerifier) {
  logging::sink::ScopedCapture logs;
  // Shared by all rounds, so one event from each adds up to the three expected.
  auto sink = std::make_shared<lorvix::testing::RecordingSink>();
  std::vector<std::string> secrets;
  // A refused exchange, a wrong state, then a sign-in that works.
  for (int round = 0; round < 3; ++round) {
    // A new registry each round, because the runtime it holds is shut down at the round's end.
    StateRegistry states;
    states.manage(std::shared_ptr<oauth::LoginState>(&login, [](oauth::LoginState*) {}));
    const AppHandle app{states, sink};
    const url::Url callback = approved();
    // Read before the callback is routed, since a matching callback takes the entry away.
    secrets.push_back(login.get(oauth::ProviderId::Logto)->code_verifier);
    secrets.push_back(callback.query->substr(5, callback.query->find('&') - 5));
    if (round == 0) idp.fault(Endpoint::token, Fault::answer(400, R"({"error":"invalid_grant"})"));
    // secrets.back() is the code pushed just above, so the refused URL carries a real code and the
    // router's own log line is put to the test.
    if (round == 1) route_deep_link_urls(app, {parsed("lorvix://callback?code=" + secrets.back() + "&state=x")});
    else route_deep_link_urls(app, {callback});
    ensure_runtime(states).shutdown();
  }
  // Possible only after the last round: the first two store no tokens, and value() would throw on
  // a missing entry.
  for (std::string_view account : {"access", "refresh", "id"}) secrets.push_back(scope.entry(account).value());
  ASSERT_EQ(sink->events().size(), 3u);
  EXPECT_EQ(sink->events().back().payload["status"], "success");
  const auto entries = logs.entries();
  // Without any captured line the loop below would pass without having checked anything.
  EXPECT_FALSE(entries.empty());
  // Searches the whole rendered line, so a secret in a structured field such as url would be found
  // as well as one in the message.
  for (const auto& e : entries)
    for (const auto& secret : secrets) EXPECT_EQ(e.to_jsonl_line().find(secret), std::string::npos) << e.to_jsonl_line();
}

}  // namespace
}  // namespace lorvix::commands::deep_link_cmds
